// The journal provider against a real journald (run under
// tests/support/run-journald): a subscription sees only entries written
// after it, each once and in order, also across rotations and a vacuum; a
// process that may not see the Security log gets none of it; record numbers
// rise per log; the event sources are listed per log.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <signal.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/textconv.h"
#include "testcore.h"
#include "wmi/eventlogmgr.h"
#include "wmi/providers/provider_journal.h"
#include "wmi/wmiconnection.h"

namespace {

using namespace std::chrono_literals;

constexpr const wchar_t* kQuery =
    L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'win32_NTLogEvent'"
    L" AND TargetInstance.Logfile='";

std::string Tag(const char* what) { return std::string(what) + std::to_string(getpid()); }

void Send(const std::string& id, const std::string& message, int priority = 6, int facility = 1) {
  ASSERT_EQ(sd_journal_send("MESSAGE=%s", message.c_str(), "SYSLOG_IDENTIFIER=%s", id.c_str(), "PRIORITY=%d",
                            priority, "SYSLOG_FACILITY=%d", facility, nullptr),
            0);
}

std::wstring Text(const CPosted& p, const wchar_t* name) {
  const CWmiValue* v = p.Object() ? p.Object()->Get(name) : nullptr;
  if (!v) return L"<absent>";
  return v->String() ? *v->String() : WmiNumberText(*v);
}

// journald writes what it is sent on its own time: waits until the entry
// with this identifier and message can be read, so that "before the
// subscription" means written before it.
bool WaitWritten(const std::string& id, const std::string& message, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  const std::string match = "SYSLOG_IDENTIFIER=" + id;
  while (std::chrono::steady_clock::now() < end) {
    sd_journal* j = nullptr;
    if (sd_journal_open(&j, SD_JOURNAL_LOCAL_ONLY) == 0) {
      sd_journal_add_match(j, match.c_str(), 0);
      bool found = false;
      SD_JOURNAL_FOREACH_BACKWARDS(j) {
        const void* data = nullptr;
        size_t size = 0;
        if (sd_journal_get_data(j, "MESSAGE", &data, &size) == 0 &&
            std::string(static_cast<const char*>(data), size) == "MESSAGE=" + message) {
          found = true;
          break;
        }
      }
      sd_journal_close(j);
      if (found) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t Journald() {
  const char* pid = std::getenv("ORVANE_JOURNALD_PID");
  return pid ? static_cast<pid_t>(std::atoi(pid)) : 0;
}

class JournalLive : public testing::Test {
 protected:
  void Connect(bool securityVisible) {
    m_pProvider = std::make_shared<CJournalProvider>(securityVisible);
    ASSERT_TRUE(m_wmi.ConnectWmi(&m_core, {m_pProvider}, {}));
  }
  void Watch(const wchar_t* log) {
    ASSERT_EQ(m_wmi.Cimv2Services()->ExecNotificationQueryAsync(L"WQL", std::wstring(kQuery) + log + L"'",
                                                                 m_wmi.CreationSink()),
              WBEM_S_NO_ERROR);
  }
  // The posted entries of this test's sources, in order.
  std::vector<CPosted> Ours(const std::string& prefix) {
    std::vector<CPosted> out;
    for (CPosted& p : m_core.Take()) {
      if (WideToUtf8(Text(p, L"SourceName")).rfind(prefix, 0) == 0) out.push_back(std::move(p));
    }
    return out;
  }
  // Pumps until `n` entries of the sources have come.
  std::vector<CPosted> WaitForOurs(const std::string& prefix, size_t n, std::chrono::milliseconds limit) {
    std::vector<CPosted> got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      m_core.WaitFor(1, 50ms);
      for (CPosted& p : Ours(prefix)) got.push_back(std::move(p));
    }
    return got;
  }

  CTestCore m_core;
  CWmiConnection m_wmi;
  std::shared_ptr<CJournalProvider> m_pProvider;
};

TEST_F(JournalLive, OnlyNewEntriesEachOnceInOrderAcrossRotationAndVacuum) {
  ASSERT_GT(Journald(), 0) << "run under tests/support/run-journald";
  const std::string id = Tag("orvlive");
  for (int i = 0; i < 20; ++i) Send(id, "old " + std::to_string(i));
  ASSERT_TRUE(WaitWritten(id, "old 19", 10s));
  Connect(true);
  Watch(L"Application");
  Watch(L"System");

  constexpr int kEntries = 3000;
  for (int i = 0; i < kEntries; ++i) {
    // Rotations while the reader follows; the archived files stay.
    if (i == 1000 || i == 2000) {
      ASSERT_EQ(kill(Journald(), SIGUSR2), 0);
    }
    Send(id, "new " + std::to_string(i));
  }
  std::vector<CPosted> got = WaitForOurs(id, kEntries, 60s);
  ASSERT_EQ(got.size(), size_t(kEntries));
  int lastRecord = 0;
  for (int i = 0; i < kEntries; ++i) {
    EXPECT_EQ(Text(got[size_t(i)], L"Message"), Utf8ToWide("new " + std::to_string(i)));
    EXPECT_EQ(Text(got[size_t(i)], L"Logfile"), L"Application");
    const int record = std::stoi(Text(got[size_t(i)], L"RecordNumber"));
    EXPECT_GT(record, lastRecord);
    lastRecord = record;
  }

  // A vacuum removes the archived files the reader has finished with; it
  // goes on at the tail.
  const std::string machine = "/var/log/journal";
  const std::string runtime = "/run/log/journal";
  int removed = 0;
  for (const std::string& root : {machine, runtime}) {
    std::error_code ec;
    for (const auto& dir : std::filesystem::recursive_directory_iterator(root, ec)) {
      const std::string name = dir.path().filename().string();
      if (name.find('@') != std::string::npos && std::filesystem::remove(dir.path(), ec)) ++removed;
    }
  }
  EXPECT_GE(removed, 1);
  for (int i = 0; i < 10; ++i) Send(id, "after " + std::to_string(i));
  got = WaitForOurs(id, 10, 20s);
  ASSERT_EQ(got.size(), 10u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Text(got[size_t(i)], L"Message"), Utf8ToWide("after " + std::to_string(i)));
}

TEST_F(JournalLive, SecurityEntriesOnlyWhenTheSecurityLogIsVisible) {
  for (bool visible : {false, true}) {
    SCOPED_TRACE(visible);
    const std::string id = Tag(visible ? "orvsecv" : "orvsech");
    Connect(visible);
    Watch(L"Application");
    Watch(L"Security");
    Send(id, "auth failure", 3, 10);
    // Read after the one before, so handed out in the same pass or later:
    // once it is here, a Security entry would be too.
    Send(id, "marker", 6, 1);
    std::vector<CPosted> got = WaitForOurs(id, visible ? 2 : 1, 20s);
    ASSERT_EQ(got.size(), visible ? 2u : 1u);
    // Logs are separate subscriptions: their entries keep no order among them.
    std::sort(got.begin(), got.end(), [](const CPosted& a, const CPosted& b) {
      return Text(a, L"Logfile") < Text(b, L"Logfile");
    });
    EXPECT_EQ(Text(got.front(), L"Message"), L"marker");
    if (visible) {
      EXPECT_EQ(Text(got.back(), L"Logfile"), L"Security");
      EXPECT_EQ(Text(got.back(), L"Type"), L"Failure audit");
    }
    m_wmi.Disconnect();
  }
}

TEST_F(JournalLive, EventSourcesPerLog) {
  const std::string app = Tag("orvsrcapp"), sec = Tag("orvsrcsec"), sys = Tag("orvsrcsys"), both = Tag("orvsrcboth");
  Send(app, "a", 6, 1);
  Send(sec, "s", 6, 4);
  Send(sys, "y", 6, 3);
  Send(both, "b1", 6, 1);
  Send(both, "b2", 6, 3);
  Connect(true);
  // The same as the event-log page gets, through the manager's queries.
  CEventLogMgr mgr(&m_core, &m_wmi);
  CEventSourceList sources;
  auto has = [&](const std::string& s, const wchar_t* log) {
    return std::find(sources.begin(), sources.end(), std::make_pair(Utf8ToWide(s), std::wstring(log))) !=
           sources.end();
  };
  // journald stores what it was sent a moment after the send returns.
  const auto end = std::chrono::steady_clock::now() + 10s;
  do {
    sources = mgr.EventSources();
  } while (!(has(app, L"Application") && has(sec, L"Security") && has(sys, L"System") && has(both, L"Application") &&
             has(both, L"System")) &&
           std::chrono::steady_clock::now() < end);
  EXPECT_TRUE(has(app, L"Application"));
  EXPECT_TRUE(has(sec, L"Security"));
  EXPECT_TRUE(has(sys, L"System"));
  EXPECT_TRUE(has(both, L"Application"));
  EXPECT_TRUE(has(both, L"System"));
  EXPECT_FALSE(has(app, L"System"));
  EXPECT_FALSE(has(sec, L"Application"));
  // Log order: every Application pair before every Security pair, and so on.
  std::vector<std::wstring> logs;
  for (const auto& [source, log] : sources) logs.push_back(log);
  EXPECT_TRUE(std::is_sorted(logs.begin(), logs.end()));
  const std::vector<std::wstring> names = mgr.EnumerateNames();
  EXPECT_EQ(std::count_if(names.begin(), names.end(),
                          [&](const std::wstring& n) {
                            return n.rfind(Utf8ToWide(both) + kEnumeratedPairSeparator, 0) == 0;
                          }),
            2);
  EXPECT_NE(std::find(names.begin(), names.end(), Utf8ToWide(both) + kEnumeratedPairSeparator + L"System"),
            names.end());
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
