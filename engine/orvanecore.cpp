// Defaults of the application core.
#include "engine/orvanecore.h"

#include "engine/triggermgr.h"

COrvaneCore::COrvaneCore() = default;
COrvaneCore::~COrvaneCore() = default;

bool COrvaneCore::PostMessage(unsigned, uintptr_t, intptr_t, std::unique_ptr<CEventPayload>) { return false; }

void COrvaneCore::StartAllListeners() {
  for (int kind = 0; kind < kKindCount; ++kind)
    if (CTriggerMgr* m = Manager(kind)) m->StartListening();
}

void COrvaneCore::StopAllListeners(CEvent& reason) {
  reason.Set();
  for (int kind = 0; kind < kKindCount; ++kind)
    if (CTriggerMgr* m = Manager(kind)) m->StopListening();
  // Reset before any listener starts again: their threads end at once while it is set.
  reason.ResetEvent();
}
