// Structured entries in the systemd journal, and whether this process runs
// where the journal is the place people look (a systemd unit).
#pragma once

#include <string>
#include <vector>

// One entry of "NAME=value" fields; a value may hold any bytes, newlines
// included. False when the journal did not take it (no journald); nothing
// is reported anywhere.
bool JournalSend(const std::vector<std::string>& fields);

// Whether systemd started us or our service: our standard error is the
// stream JOURNAL_STREAM names, or INVOCATION_ID is set while standard error
// is no terminal (a person who starts us by hand from a unit's shell keeps
// the terminal's behaviour).
bool RunningUnderSystemd();
