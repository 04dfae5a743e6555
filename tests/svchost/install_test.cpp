// The option paths of the service host against systemd's manager: a
// private system bus with our systemd1 mock, and a tmpfs over
// /etc/systemd/system in a mount namespace of this test's own, so the unit
// is written where systemd reads it and the machine's directory is never
// touched.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <fstream>
#include <functional>
#include <memory>

#include "privatebus.h"
#include "tests/support/tempuser.h"
#include "tests/svchost/hostrun.h"

namespace {

constexpr const char* kUnitPath = "/etc/systemd/system/OrvaneSvc.service";

bool g_bPrivateUnitDir = false;

// Runs before any test, while the process has one thread (unshare needs
// that); every child started later inherits the namespace.
class CPrivateUnitDir : public ::testing::Environment {
 public:
  void SetUp() override {
    g_bPrivateUnitDir = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                        mount("tmpfs", "/etc/systemd/system", "tmpfs", 0, "mode=0755") == 0;
  }
};
[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new CPrivateUnitDir);

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_bPrivateUnitDir) GTEST_SKIP() << "needs root for a private mount namespace";
    unlink(kUnitPath);
    m_bus = std::make_unique<CPrivateBus>();
    ASSERT_TRUE(m_bus->Ok());
    m_log = m_bus->Dir() + "/systemd.log";
    ASSERT_TRUE(m_bus->StartMock("org.freedesktop.systemd1", {"--template", ORVANE_FIXTURES_DIR "/systemd1.py"}, m_log));
    m_run = std::make_unique<CHostRun>(FAKE_ORVANE_PATH, false);
    ASSERT_TRUE(m_run->Ok());
  }
  void TearDown() override {
    m_run.reset();
    m_bus.reset();
    unlink(kUnitPath);
  }

  // Runs the host with these arguments to its end; returns its standard
  // error. An option path exits with 0 when it did its job, else with 1.
  std::string Host(const std::vector<std::string>& args, int exitCode = 0) {
    CHostRun run(FAKE_ORVANE_PATH, false);
    EXPECT_TRUE(run.Start(args, {}, false));
    EXPECT_EQ(run.WaitExit(), exitCode) << args.front();
    EXPECT_TRUE(run.Starts().empty());
    return run.Stderr();
  }
  // Runs this host copy (whose path goes into the unit).
  std::string Install(const std::string& option, int exitCode = 0) {
    EXPECT_TRUE(m_run->Start({option}, {}, false));
    EXPECT_EQ(m_run->WaitExit(), exitCode);
    return m_run->Stderr();
  }

  // The manager calls of the mock's log, one per line, without time stamps.
  std::string Calls(const std::vector<std::string>& methods) const {
    std::ifstream f(m_log);
    std::string line, calls;
    while (std::getline(f, line)) {
      const size_t sp = line.find(' ');
      const std::string call = sp == std::string::npos ? line : line.substr(sp + 1);
      for (const std::string& m : methods)
        if (call.rfind(m + " ", 0) == 0 || call == m) calls += call + "\n";
    }
    return calls;
  }
  std::string ManagerCalls() const {
    return Calls({"EnableUnitFiles", "DisableUnitFiles", "Reload", "StartUnit", "StopUnit"});
  }

  std::unique_ptr<CPrivateBus> m_bus;
  std::unique_ptr<CHostRun> m_run;
  std::string m_log;
};

std::string UnitDirEntries() {
  std::string names;
  if (DIR* d = opendir("/etc/systemd/system")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names += std::string(e->d_name) + " ";
    closedir(d);
  }
  return names;
}

std::string ExpectedUnit(const std::string& host) {
  return "# Written by \"OrvaneSvc -i\"; \"OrvaneSvc -u\" removes it.\n"
         "[Unit]\n"
         "Description=OrvaneSvc\n"
         "After=dbus.service\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "ExecStart=\"" + host + "\"\n"
         "KillMode=mixed\n"
         "Restart=no\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

TEST_F(InstallTest, InstallWritesEnablesAndReloads) {
  for (const char* option : {"-i", "-I"}) {
    SCOPED_TRACE(option);
    EXPECT_EQ(Install(option), "Service OrvaneSvc installed\n");
    EXPECT_EQ(CHostRun::ReadFile(kUnitPath), ExpectedUnit(m_run->Host()));
    struct stat st{};
    ASSERT_EQ(stat(kUnitPath, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(UnitDirEntries(), "OrvaneSvc.service ");
    EXPECT_EQ(Host({"-u"}), "Service OrvaneSvc removed\n");
    EXPECT_NE(access(kUnitPath, F_OK), 0);
  }
  EXPECT_EQ(ManagerCalls(),
            "EnableUnitFiles [\"OrvaneSvc.service\"] False False\n"
            "Reload\n"
            "DisableUnitFiles [\"OrvaneSvc.service\"] False\n"
            "Reload\n"
            "EnableUnitFiles [\"OrvaneSvc.service\"] False False\n"
            "Reload\n"
            "DisableUnitFiles [\"OrvaneSvc.service\"] False\n"
            "Reload\n");
}

TEST_F(InstallTest, AnInstalledServiceIsStoppedStartedAndBounced) {
  ASSERT_EQ(Install("-i"), "Service OrvaneSvc installed\n");
  EXPECT_EQ(Host({"-r", "OrvaneSvc"}), "Ran service OrvaneSvc.\n");
  EXPECT_EQ(Host({"-R", "OrvaneSvc", "ignored", "start", "arguments"}), "Ran service OrvaneSvc.\n");
  EXPECT_EQ(Host({"-k", "OrvaneSvc"}), "Killed service OrvaneSvc.\n");
  EXPECT_EQ(Host({"-K", "OrvaneSvc.service"}), "Killed service OrvaneSvc.service.\n");
  EXPECT_EQ(Host({"-b"}), "");
  EXPECT_EQ(Host({"-B"}), "");
  EXPECT_EQ(Calls({"StartUnit", "StopUnit"}),
            "StartUnit \"OrvaneSvc.service\" \"replace\"\n"
            "StartUnit \"OrvaneSvc.service\" \"replace\"\n"
            "StopUnit \"OrvaneSvc.service\" \"replace\"\n"
            "StopUnit \"OrvaneSvc.service\" \"replace\"\n"
            "StopUnit \"OrvaneSvc.service\" \"replace\"\n"
            "StartUnit \"OrvaneSvc.service\" \"replace\"\n"
            "StopUnit \"OrvaneSvc.service\" \"replace\"\n"
            "StartUnit \"OrvaneSvc.service\" \"replace\"\n");
}

TEST_F(InstallTest, FailuresAreReportedWithTheirStep) {
  // Removing or stopping what is not there.
  EXPECT_EQ(Host({"-u"}, 1), "OpenService failed, error code = 2\n");
  EXPECT_EQ(Host({"-k", "nosuch"}, 1), "OpenService failed, error code = 2\nFailed to kill service nosuch.\n");
  EXPECT_EQ(Host({"-r", "nosuch"}, 1), "OpenService failed, error code = 2\nFailed to run service nosuch.\n");
  EXPECT_EQ(Host({"-b"}, 1), "OpenService failed, error code = 2\nOpenService failed, error code = 2\n");
  // A second install leaves the first unit as it was.
  ASSERT_EQ(Install("-i"), "Service OrvaneSvc installed\n");
  EXPECT_EQ(Host({"-i"}, 1), "Failed to create service OrvaneSvc, error code = 17\n");
  EXPECT_EQ(CHostRun::ReadFile(kUnitPath), ExpectedUnit(m_run->Host()));
  // No manager at all.
  m_bus.reset();
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  for (const auto& args : std::vector<std::vector<std::string>>{{"-i"}, {"-u"}, {"-k", "x"}, {"-r", "x"}}) {
    const std::string err = Host(args, 1);
    EXPECT_EQ(err.rfind("OpenSCManager failed, error code = ", 0), 0u) << err;
  }
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

TEST_F(InstallTest, HelpPrintsTheUsage) {
  for (const char* option : {"--help", "-h", "-H"}) {
    CHostRun run(FAKE_ORVANE_PATH, false);
    ASSERT_TRUE(run.Start({option}, {}, false));
    EXPECT_EQ(run.WaitExit(), 0) << option;
    EXPECT_EQ(run.Stderr(), "") << option;
    EXPECT_TRUE(run.Starts().empty());
  }
  EXPECT_EQ(ManagerCalls(), "");
}

// A host or an Orvane that another user could replace would run as root:
// neither is installed nor started from such a place.
TEST_F(InstallTest, ProgramsAnotherUserCouldReplaceAreRefused) {
  CTempUser other;
  if (!other.Ok()) GTEST_SKIP() << "needs useradd";
  const std::string dir = m_run->Dir();
  const std::string orvane = dir + "/Orvane";
  struct Case {
    const char* what;
    std::function<void()> spoil, mend;
  };
  const Case cases[] = {
      {"folder writable by others", [&] { chmod(dir.c_str(), 0777); }, [&] { chmod(dir.c_str(), 0700); }},
      {"folder of another user", [&] { ASSERT_EQ(chown(dir.c_str(), other.Uid(), 0), 0); },
       [&] { ASSERT_EQ(chown(dir.c_str(), 0, 0), 0); }},
      {"Orvane of another user", [&] { ASSERT_EQ(chown(orvane.c_str(), other.Uid(), other.Gid()), 0); },
       [&] { ASSERT_EQ(chown(orvane.c_str(), 0, 0), 0); }},
      {"host writable by its group", [&] { chmod(m_run->Host().c_str(), 0775); },
       [&] { chmod(m_run->Host().c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.spoil();
    const std::string err = Install("-i", 1);
    EXPECT_NE(err.find("Refusing to run "), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to create service OrvaneSvc"), std::string::npos) << err;
    EXPECT_NE(access(kUnitPath, F_OK), 0);
    // Started as the service, the host ends without starting anything.
    ASSERT_TRUE(m_run->Start({}, {}, true));
    EXPECT_EQ(m_run->WaitExit(), 1);
    EXPECT_TRUE(m_run->Starts().empty());
    c.mend();
  }
  EXPECT_EQ(ManagerCalls(), "");
  EXPECT_EQ(Install("-i"), "Service OrvaneSvc installed\n");
}

}  // namespace
