// A rule for all users, run by root, whose command is only a value: the
// folder rule ModCommand1=%FILE1% on a folder every user may write. Whoever
// names a file there names what root starts, so the file names below are
// those another user would choose: a work item, an option, an address. Each
// must reach the command as a path to open, and no unit may start.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/command.h"
#include "folders/foldermgr.h"
#include "log/activitylog.h"
#include "platform/textconv.h"
#include "privatebus.h"
#include "recorder.h"
#include "tests/folders/tempdir.h"
#include "tests/folders/testcore.h"

namespace {

class AllUsersValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: the rule is an all-users rule run by root";
    // xdg-open is the recorder, first on PATH.
    ASSERT_EQ(symlink(ARGV_RECORDER_PATH, (bin / "xdg-open").c_str()), 0);
    const char* path = getenv("PATH");
    m_oldPath = path ? path : "";
    setenv("PATH", (bin.Path() + ":" + m_oldPath).c_str(), 1);
    setenv("ARGV_RECORDER_OUT", (out / "record").c_str(), 1);
    // Root starts units on the system manager: here, a mock on a private bus.
    m_bus = std::make_unique<CPrivateBus>();
    ASSERT_TRUE(m_bus->Ok());
    m_busLog = m_bus->Dir() + "/systemd.log";
    ASSERT_TRUE(m_bus->StartMock("org.freedesktop.systemd1", {"--template", ORVANE_FIXTURES_DIR "/systemd1.py"},
                                 m_busLog));
    ASSERT_EQ(chmod(shared.Path().c_str(), 01777), 0);

    log.SetPath(Utf8ToWide(logDir / "Orvane.log"));
    core.m_userDir = Utf8ToWide(logDir.Path());
    core.m_bAllUsersHandler = true;  // this instance runs the all-users rules
    auto owned = std::make_unique<CFolderMgr>(&core);
    mgr = owned.get();
    core.m_managers[KIND_FOLDER] = std::move(owned);
    core.RouteFolderMessages(mgr);
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = KIND_FOLDER;
    rule->m_bAllUsers = 1;
    rule->m_bLoadedAllUsers = 1;
    rule->m_strField[0] = shared.Path();
    rule->m_nOption = OPT_FOLDER_ADD;
    rule->m_strCommand = "%FILE1%";
    core.m_rules.push_back(std::move(rule));
    ++core.m_nRuleCount[KIND_FOLDER];
    ASSERT_TRUE(mgr->StartListening());
  }
  void TearDown() override {
    if (mgr) {
      mgr->StopListening();
      core.m_managers[KIND_FOLDER].reset();
    }
    m_bus.reset();
    if (!m_oldPath.empty()) setenv("PATH", m_oldPath.c_str(), 1);
    unsetenv("ARGV_RECORDER_OUT");
  }

  std::string Log() const {
    std::ifstream in(logDir / "Orvane.log", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return WideToUtf8(Utf16leToWide(bytes));
  }
  std::string StartUnitCalls() const {
    std::ifstream f(m_busLog);
    std::string line, calls;
    while (std::getline(f, line))
      if (line.find("StartUnit") != std::string::npos) calls += line + "\n";
    return calls;
  }

  CTempDir logDir, shared, out, bin;
  CActivityLog log;
  CTestCore core;
  CFolderMgr* mgr = nullptr;
  std::unique_ptr<CPrivateBus> m_bus;
  std::string m_busLog, m_oldPath;
};

TEST_F(AllUsersValueTest, AFileNameChosenByAnotherUserIsOnlyAPathToOpen) {
  const std::vector<std::string> names = {"chosen-by-b.job", "orvsec-probe@x.JOB", "-x", "--help",
                                          "https:example.org", "mailto:b@example.org"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string record = out / "record";
    unlink(record.c_str());
    CTempDir::Write(shared / name);
    std::optional<CRecordedStart> rec;
    ASSERT_TRUE(core.PumpUntil([&] { return (rec = ReadRecordedStart(record)).has_value(); }))
        << "the file was not opened\n" << Log();
    // Opened as the absolute path it is: no option, no address.
    EXPECT_EQ(rec->argv, (std::vector<std::string>{"xdg-open", shared / name}));
  }
  // Each firing was logged after its start, unit or not: all have been tried.
  ASSERT_TRUE(core.PumpUntil([&] {
    const std::string l = Log();
    size_t n = 0;
    for (size_t at = l.find("Executing: "); at != std::string::npos; at = l.find("Executing: ", at + 1)) ++n;
    return n >= names.size();
  }));
  EXPECT_EQ(StartUnitCalls(), "");
}

}  // namespace
