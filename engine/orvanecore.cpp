// Defaults of the application core.
#include "engine/orvanecore.h"


#include <unistd.h>

#include <optional>

#include "engine/command.h"
#include "engine/journalentry.h"
#include "engine/triggermgr.h"
#include "log/activitylog.h"

// Supplies the core's defaults: a post is refused, listeners are started and stopped in kind order
// with kinds that have no manager passed over, and the end of a command is logged when it failed
// or when logging of good ends is on.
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

void COrvaneCore::ReportCommandEnd(const CChildEnd& end) const {
  const bool failed = CommandEndFailed(end);
  if (!failed && !m_bLogCommandEnds) return;
  std::optional<CJournalNextLine> entry;
  // The entry is built before the LogLine call and lives until the function returns, so it spans
  // that call.
  if (LogToJournal()) entry.emplace(CommandEndJournalEntry(end, failed));
  LogLine(L"%s\t%s\t%d\t%s", failed ? L"ERROR" : L"INFO", FormatLogTimestamp(), static_cast<int>(getpid()),
          CommandEndText(end));
}
