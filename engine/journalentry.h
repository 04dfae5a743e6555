// The journal entries of a firing and of a command's end: which ORVANE_*
// fields each carries (the manual's journal section lists them). Pure: the
// log sends them with the line they go with (CJournalNextLine).
#pragma once

#include <sys/types.h>

#include "engine/eventpayload.h"
#include "log/activitylog.h"

class CTriggerRule;
struct CChildEnd;
struct CExpandedCommand;

// ORVANE_KIND, ORVANE_RULE, ORVANE_COMMAND, ORVANE_COMMAND_PID (when a
// child started) and every non-null value under its placeholder's name
// (ORVANE_FILE1=...), its bytes as they are.
CJournalRecord FiringJournalEntry(const CTriggerRule& rule, const wchar_t* const* placeholders,
                                 const CEventValues& values, const CExpandedCommand& command, pid_t commandPid);

// ORVANE_KIND, ORVANE_RULE, ORVANE_COMMAND_PID, ORVANE_EXIT_STATUS or
// ORVANE_SIGNAL, ORVANE_RUN_MS; an error when the command failed.
CJournalRecord CommandEndJournalEntry(const CChildEnd& end, bool failed);
