// Test support: reads entries back from the journal (the test's own journald,
// tests/support/run-journald), each as its fields' bytes, and waits for a
// sentinel the test itself sent, after which nothing sent before is missing.
#pragma once

#include <systemd/sd-journal.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/orvaneprocess.h"

using CJournalFieldMap = std::map<std::string, std::string>;

// Every entry that holds `match` ("FIELD=value"), in the journal's order.
inline std::vector<CJournalFieldMap> ReadJournalEntries(const std::string& match) {
  std::vector<CJournalFieldMap> out;
  sd_journal* j = nullptr;
  if (sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY) < 0) return out;
  sd_journal_add_match(j, match.data(), match.size());
  SD_JOURNAL_FOREACH(j) {
    CJournalFieldMap fields;
    const void* data = nullptr;
    size_t length = 0;
    SD_JOURNAL_FOREACH_DATA(j, data, length) {
      const std::string field(static_cast<const char*>(data), length);
      const size_t eq = field.find('=');
      if (eq != std::string::npos) fields[field.substr(0, eq)] = field.substr(eq + 1);
    }
    out.push_back(std::move(fields));
  }
  sd_journal_close(j);
  return out;
}

// The entries among these whose MESSAGE_ID is `id`.
inline std::vector<CJournalFieldMap> WithMessageId(const std::vector<CJournalFieldMap>& entries, const char* id) {
  std::vector<CJournalFieldMap> out;
  for (const CJournalFieldMap& e : entries) {
    auto it = e.find("MESSAGE_ID");
    if (it != e.end() && it->second == id) out.push_back(e);
  }
  return out;
}

// Sends an entry tagged `tag` and waits until the journal holds it: what
// this machine sent to the journal before has arrived too (one socket, read
// in order). False when it did not arrive in time.
inline bool JournalSentinelArrives(const std::string& tag, std::chrono::milliseconds limit) {
  if (sd_journal_send("MESSAGE=%s", tag.c_str(), "ORVANE_TEST_SENTINEL=%s", tag.c_str(), nullptr) != 0) return false;
  return WaitUntil([&] { return !ReadJournalEntries("ORVANE_TEST_SENTINEL=" + tag).empty(); }, limit);
}
