// Journal entries of firings and command ends.
#include "engine/journalentry.h"

#include <string>

#include "engine/command.h"
#include "engine/triggerrule.h"
#include "platform/childreaper.h"
#include "platform/textconv.h"

namespace {

// "[FOLDER] 3" -> "FOLDER".
std::string KindOfLabel(const std::string& label) {
  // For "[FOLDER] 3" the bracket closes at 7, so six characters from index 1 are kept. A label
  // without a leading "[" or without any "]" is returned whole.
  const size_t close = label.find(']');
  return label.size() > 1 && label[0] == '[' && close != std::string::npos ? label.substr(1, close - 1) : label;
}

}  // namespace

CJournalRecord FiringJournalEntry(const CTriggerRule& rule, const wchar_t* const* placeholders,
                                 const CEventValues& values, const CExpandedCommand& command, pid_t commandPid) {
  CJournalRecord entry;
  entry.messageId = kJournalFiringId;
  entry.priority = 6;
  // The label the command carries wins; the rule's own is built only when that is empty. Kind and
  // rule fields both come from this one string, so they agree.
  const std::string label = command.m_strRule.empty() ? RuleLabel(rule) : command.m_strRule;
  entry.fields.push_back("ORVANE_KIND=" + KindOfLabel(label));
  entry.fields.push_back("ORVANE_RULE=" + label);
  entry.fields.push_back("ORVANE_COMMAND=" + WideToUtf8(command.m_strLine));
  if (commandPid > 0) entry.fields.push_back("ORVANE_COMMAND_PID=" + std::to_string(commandPid));
  // Stops at the shorter of the two lists, so values past the null terminator are dropped. A
  // present but empty value still gives a field.
  for (size_t i = 0; placeholders && i < values.size() && placeholders[i]; ++i)
    if (values[i]) entry.fields.push_back(EnvName(placeholders[i]) + "=" + WideToUtf8(*values[i]));
  return entry;
}

CJournalRecord CommandEndJournalEntry(const CChildEnd& end, bool failed) {
  CJournalRecord entry;
  entry.messageId = kJournalCommandEndId;
  entry.priority = failed ? 3 : 6;
  entry.fields.push_back("ORVANE_KIND=" + KindOfLabel(end.label));
  entry.fields.push_back("ORVANE_RULE=" + end.label);
  entry.fields.push_back("ORVANE_COMMAND_PID=" + std::to_string(end.pid));
  // The parentheses matter: without them the number would be appended to the exit-status name
  // only. Signalled with status 9 gives "ORVANE_SIGNAL=9".
  entry.fields.push_back((end.signalled ? "ORVANE_SIGNAL=" : "ORVANE_EXIT_STATUS=") + std::to_string(end.status));
  entry.fields.push_back("ORVANE_RUN_MS=" + std::to_string(end.runMs));
  return entry;
}
