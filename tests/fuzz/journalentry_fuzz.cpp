// A journal entry of arbitrary fields turned into a `win32_NTLogEvent`
// instance and into the event-log kind's 15 values. Any input gives a
// result. Fields are separated by NUL bytes ("FIELD=value", values may hold
// any other byte); the first eight bytes are the entry's time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "wmi/eventlogmgr.h"
#include "wmi/providers/provider_journal_translate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  CJournalEntry entry;
  if (all.size() >= 8) {
    std::memcpy(&entry.realtimeUsec, all.data(), 8);
    all.remove_prefix(8);
  }
  while (!all.empty()) {
    const size_t end = all.find('\0');
    entry.AddDatum(all.substr(0, end));
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  JournalLogOf(entry);
  const CWmiObject instance = NtLogEventFromEntry(entry, 1, [](uint32_t uid) { return uid ? L"" : L"root"; });
  EventLogEventValues(instance);
  return 0;
}
