// The event-log page's source box over a real journald (run under
// tests/support/run-journald) through the real manager and provider: the
// sources the test wrote, each under the logs it wrote to, follow the log
// chosen on the page; with no log chosen every source of every log is
// offered, in log order.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>

#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/ui/namelists.h"
#include "tests/ui/uitest.h"
#include "ui/eventlogctrlpage.h"
#include "wmi/eventlogmgr.h"
#include "wmi/providers/provider_journal.h"
#include "wmi/wmiconnection.h"

namespace {

bool Send(const std::string& id, int facility) {
  return sd_journal_send("MESSAGE=from %s", id.c_str(), "SYSLOG_IDENTIFIER=%s", id.c_str(), "PRIORITY=6",
                         "SYSLOG_FACILITY=%d", facility, nullptr) == 0;
}

TEST(NameListsJournal, SourcesFollowTheChosenLog) {
  ASSERT_NE(std::getenv("ORVANE_JOURNALD_PID"), nullptr) << "run under tests/support/run-journald";
  const std::string p = "orvnl" + std::to_string(getpid());
  // Facilities: user (Application), auth (Security), daemon (System).
  const struct {
    std::string id;
    int facility;
  } sent[] = {{p + "-app", 1}, {p + " spaced", 1}, {p + "-sec", 4}, {p + "-sys", 3}, {p + "-both", 1},
              {p + "-both", 3}};
  for (const auto& s : sent) ASSERT_TRUE(Send(s.id, s.facility));
  // Ours per log, sorted by name within it.
  const QStringList application = {QString::fromStdString(p + " spaced"), QString::fromStdString(p + "-app"),
                                   QString::fromStdString(p + "-both")};
  const QStringList security = {QString::fromStdString(p + "-sec")};
  const QStringList system = {QString::fromStdString(p + "-both"), QString::fromStdString(p + "-sys")};

  CUiCore core;
  CWmiConnection wmi;
  ASSERT_TRUE(wmi.ConnectWmi(&core, {std::make_shared<CJournalProvider>(true)}, {}));
  auto owned = std::make_unique<CEventLogMgr>(&core, &wmi);
  CEventLogMgr* mgr = owned.get();
  core.m_managers[KIND_EVENTLOG] = std::move(owned);
  // journald stores what it was sent a moment after the send returns.
  ASSERT_TRUE(WaitFor([&] {
    size_t ours = 0;
    for (const auto& [source, log] : mgr->EventSources()) ours += source.rfind(Utf8ToWide(p), 0) == 0;
    return ours == std::size(sent);
  }));

  {
    CEventLogCtrlPage page(&core);
    page.show();
    ASSERT_TRUE(WaitFor([&] { return page.SourcesArrived(); }));
    Click(&page, "1003");
    auto* box = Get<QComboBox>(&page, "1057");
    auto ours = [&] {
      QStringList out;
      for (const QString& s : Items(box))
        if (s.startsWith(QString::fromStdString(p))) out << s;
      return out;
    };
    EXPECT_EQ(ours(), application + security + system);  // no log chosen: all, in log order
    const int all = box->count();
    int perLog = 0;
    const struct {
      int index;
      QStringList want;
    } logs[] = {{1, application}, {2, security}, {3, system}};
    for (const auto& l : logs) {
      SCOPED_TRACE(l.index);
      Choose(&page, "1049", l.index);
      ASSERT_TRUE(WaitFor([&] { return ours() == l.want; })) << ours().join('|').toStdString();
      perLog += box->count();
      EXPECT_EQ(box->lineEdit()->placeholderText(), QString());
    }
    // Every source of the journal shows under exactly the logs it wrote to.
    EXPECT_EQ(perLog, all);
    Click(&page, "1008");
  }
  core.m_managers = {};
  wmi.Disconnect();
}

}  // namespace
