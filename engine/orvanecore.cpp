// Defaults of the application core.
#include "engine/orvanecore.h"

#include "engine/triggermgr.h"

COrvaneCore::COrvaneCore() = default;
COrvaneCore::~COrvaneCore() = default;

bool COrvaneCore::PostMessage(unsigned, uintptr_t, intptr_t, std::unique_ptr<CEventPayload>) { return false; }
