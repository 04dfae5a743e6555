// Test support: what a kind's firings wrote, checked line by line against a
// table. CJournalled keeps the journal fields that each firing's first line
// would carry (with the journal off while the lines are written, so that no
// entry leaves the test); CFiringLog reads the activity log and compares the
// firings since its last look: each line that says what happened, followed
// by its "Executing:" line with the same time stamp, the last notification
// (with the date, or the time of day only) and the journal fields.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "engine/command.h"
#include "engine/triggermgr.h"
#include "log/activitylog.h"
#include "platform/textconv.h"

template <class TMgr>
class CJournalled : public TMgr {
 public:
  using TMgr::TMgr;
  bool ReportFiring(const CTriggerRule& rule, int eventCode, const CEventValues& values,
                    const CExpandedCommand& command) override {
    const CJournalRecord* entry = CJournalNextLine::Pending();
    m_fields.push_back(entry ? entry->fields : std::vector<std::string>{"no entry"});
    m_pLog->SetJournal(false);
    const bool reported = TMgr::ReportFiring(rule, eventCode, values, command);
    m_pLog->SetJournal(true);
    return reported;
  }
  CActivityLog* m_pLog = nullptr;
  std::vector<std::vector<std::string>> m_fields;
};

// What one firing is expected to write.
struct CFiring {
  std::wstring text;                // the log line after its time stamp and process id
  std::wstring command;             // the expanded command line
  bool timeOfDay;                   // the notification names the time of day only
  std::vector<std::string> fields;  // the journal entry's, without ORVANE_COMMAND_PID
};

// The journal fields of a firing of rule [kind] number, the values' fields
// after the rule's.
inline std::vector<std::string> FiringFields(const std::string& kind, int number, const std::wstring& command,
                                             const std::vector<std::string>& values) {
  std::vector<std::string> f = {"ORVANE_KIND=" + kind, "ORVANE_RULE=[" + kind + "] " + std::to_string(number),
                                "ORVANE_COMMAND=" + WideToUtf8(command)};
  f.insert(f.end(), values.begin(), values.end());
  return f;
}

// A text as the log file shows it: a byte that was not UTF-8 as "\\xNN".
inline std::wstring LogForm(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    if (c < 0xDC80 || c > 0xDCFF) {
      out += c;
      continue;
    }
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    out += L"\\x";
    out += kDigits[(c - 0xDC00) >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

class CFiringLog {
 public:
  // The log is written to path; its journal is switched on.
  CFiringLog(CActivityLog& log, std::string path) : m_log(log), m_path(std::move(path)) {
    m_log.SetPath(Utf8ToWide(m_path));
    m_log.SetJournal(true);
  }

  std::vector<std::wstring> Lines() const {
    std::ifstream in(m_path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::wstring text = bytes.size() >= 2 ? Utf16leToWide(bytes.substr(2)) : std::wstring();
    std::vector<std::wstring> lines;
    for (size_t at = 0, end; (end = text.find(L"\r\n", at)) != std::wstring::npos; at = end + 2)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }

  // Lines holding `skip` (a kind's line for every event) are passed over.
  template <class TMgr>
  void Expect(const std::string& what, CJournalled<TMgr>& mgr, const std::vector<CFiring>& want,
              const std::wstring& skip = L"\x01") {
    SCOPED_TRACE(what);
    const std::vector<std::wstring> lines = Lines();
    std::vector<std::wstring> fresh(lines.begin() + std::min(m_nSeen, lines.size()), lines.end());
    m_nSeen = lines.size();
    std::erase_if(fresh, [&](const std::wstring& l) { return l.find(skip) != std::wstring::npos; });
    std::string all;
    for (const std::wstring& l : fresh) all += WideToUtf8(l) + "\n";
    ASSERT_EQ(fresh.size(), 2 * want.size()) << all;
    ASSERT_EQ(mgr.m_fields.size(), want.size());
    const std::wregex stamped(L"INFO\t([^\t]+)\t" + std::to_wstring(getpid()) + L"\t(.*)");
    std::wstring stamp;
    for (size_t i = 0; i < want.size(); ++i) {
      std::wsmatch event, executing;
      ASSERT_TRUE(std::regex_match(fresh[2 * i], event, stamped)) << all;
      ASSERT_TRUE(std::regex_match(fresh[2 * i + 1], executing, stamped)) << all;
      stamp = event[1];
      EXPECT_EQ(WideToUtf8(event[2].str()), WideToUtf8(LogForm(want[i].text)));
      EXPECT_EQ(WideToUtf8(executing[1].str()), WideToUtf8(stamp));
      EXPECT_EQ(WideToUtf8(executing[2].str()), WideToUtf8(LogForm(L"Executing: " + want[i].command)));
      std::vector<std::string> fields = mgr.m_fields[i];
      const size_t pids =
          std::erase_if(fields, [](const std::string& f) { return f.rfind("ORVANE_COMMAND_PID=", 0) == 0; });
      EXPECT_EQ(pids, 1u);
      EXPECT_EQ(fields, want[i].fields);
    }
    mgr.m_fields.clear();
    if (want.empty()) return;
    const std::wstring note = m_log.NotifyText();
    const std::wstring text = L" " + want.back().text;
    ASSERT_GE(note.size(), text.size()) << WideToUtf8(note);
    EXPECT_EQ(WideToUtf8(note.substr(note.size() - text.size())), WideToUtf8(text));
    const std::wstring when = note.substr(0, note.size() - text.size());
    if (want.back().timeOfDay)
      EXPECT_TRUE(std::regex_match(when, std::wregex(L"INFO \\d\\d:\\d\\d:\\d\\d"))) << WideToUtf8(note);
    else
      EXPECT_EQ(WideToUtf8(when), WideToUtf8(L"INFO " + stamp));
  }

 private:
  CActivityLog& m_log;
  std::string m_path;
  size_t m_nSeen = 0;
};
