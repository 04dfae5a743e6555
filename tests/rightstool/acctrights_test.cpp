// AcctRights against logind: a private system bus with dbusmock's logind,
// to which SetUserLinger is added; its calls are read back from the mock's
// log.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "privatebus.h"

namespace {

// Starts the built AcctRights program as a child process and checks its exit code, its standard
// error and the calls that reached a mocked logind. The fixture gives each of its tests a new bus
// and log, so the expected call list starts empty. RunTool waits for the child to end before it
// reads the error file, and LingerCalls then turns the mock's log into plain lines to compare. The
// last test uses no fixture and points the program at a bus socket that does not exist.
std::string Tool() { return std::string(ORVANE_BINARY_DIR) + "/bin/AcctRights"; }

// The buffer starts zeroed and its last byte is withheld from gethostname, so even a cut name ends
// in a NUL.
std::string HostName() {
  char buf[256] = {};
  gethostname(buf, sizeof buf - 1);
  return buf;
}

struct CToolRun {
  // Stays -1 when the program was ended by a signal and so has no exit code.
  int exitCode = -1;
  std::string err;
};

CToolRun RunTool(const std::vector<std::string>& args, const std::string& errPath) {
  // The argv pointers below point into these strings, so store must be complete before the first
  // pointer is taken and must outlive the execv.
  std::vector<std::string> store{Tool()};
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // Opened after the fork, so only the child's standard error is redirected and the test's own
    // output is untouched.
    const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    execv(argv[0], argv.data());
    // Reached only if execv failed. _exit leaves without running the exit handlers copied from the
    // test process, and 127 matches none of the codes the tests expect.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  CToolRun run;
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::ifstream f(errPath);
  std::stringstream ss;
  ss << f.rdbuf();
  run.err = ss.str();
  return run;
}

class AcctRightsTest : public ::testing::Test {
 protected:
  // The order matters: the bus must be up before the mock can join it, and the mock must be there
  // before AddMethod can give it SetUserLinger. The signature "ubb" stands for the uid, the linger
  // switch and the interactive flag, which is the order in which they appear in the log.
  void SetUp() override {
    m_bus = std::make_unique<CPrivateBus>();
    ASSERT_TRUE(m_bus->Ok());
    m_log = m_bus->Dir() + "/logind.log";
    ASSERT_TRUE(m_bus->StartMock("org.freedesktop.login1", {"--template", "logind"}, m_log));
    sd_bus* bus = m_bus->Connect();
    ASSERT_TRUE(bus);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // logind refuses, as polkit would, for one account.
    const int r = sd_bus_call_method(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddMethod", &err,
        nullptr, "sssss", "org.freedesktop.login1.Manager", "SetUserLinger", "ubb", "",
        "if args[0] == 65534: raise dbus.exceptions.DBusException('Access denied', "
        "name='org.freedesktop.DBus.Error.AccessDenied')");
    // The error and the connection are released before the result is asserted, because a failing
    // ASSERT returns from SetUp at once.
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    ASSERT_GE(r, 0);
  }

  CToolRun Run(const std::vector<std::string>& args) { return RunTool(args, m_bus->Dir() + "/tool.err"); }

  // The SetUserLinger calls so far, one per line, without time stamps.
  std::string LingerCalls() const {
    std::ifstream f(m_log);
    std::string line, calls;
    while (std::getline(f, line)) {
      // Drops everything up to the first space, which is the time stamp. A line without a space is
      // kept whole, since npos + 1 is 0.
      const std::string call = line.substr(line.find(' ') + 1);
      // A refused call also leaves a line with " raised: " in the log; skipping it makes each call
      // count once.
      if (call.rfind("SetUserLinger ", 0) == 0 && call.find(" raised: ") == std::string::npos) calls += call + "\n";
    }
    return calls;
  }

  std::unique_ptr<CPrivateBus> m_bus;
  std::string m_log;
};

TEST_F(AcctRightsTest, OnlyGGrantsEveryOtherOperationRevokes) {
  const std::pair<const char*, const char*> cases[] = {
      {"G", "True"}, {"R", "False"}, {"r", "False"}, {"g", "False"}, {"X", "False"},
  };
  // Grows with each run because the log is not cleared between them, so the final comparison also
  // checks the order of the calls.
  std::string expected;
  for (const auto& [op, linger] : cases) {
    const CToolRun run = Run({op, "root"});
    EXPECT_EQ(run.exitCode, 0) << op << run.err;
    EXPECT_EQ(run.err, "") << op;
    expected += std::string("SetUserLinger 0 ") + linger + " False\n";
  }
  EXPECT_EQ(LingerCalls(), expected);
}

TEST_F(AcctRightsTest, AccountsAreLocalUsers) {
  const std::string host = HostName();
  EXPECT_EQ(Run({"G", "daemon"}).exitCode, 0);
  EXPECT_EQ(Run({"G", host + "\\daemon"}).exitCode, 0);
  // The account is looked up here even when the machine is named.
  EXPECT_EQ(Run({"R", "daemon", host}).exitCode, 0);
  EXPECT_EQ(Run({"R", "daemon", "localhost"}).exitCode, 0);
  // One line for each of the four runs above, in order; the user daemon is expected to have uid 1.
  const std::string granted =
      "SetUserLinger 1 True False\nSetUserLinger 1 True False\n"
      "SetUserLinger 1 False False\nSetUserLinger 1 False False\n";
  EXPECT_EQ(LingerCalls(), granted);

  // The name of 257 characters is just within the length limit, so it gets past the argument check
  // and fails at the account lookup, with exit code 13 instead of 1.
  for (const std::string& account : {std::string("orvane-no-such-user"), std::string("FARAWAY\\root"),
                                     std::string(257, 'u'), std::string("")}) {
    const CToolRun run = Run({"G", account});
    EXPECT_EQ(run.exitCode, 13) << account;
    EXPECT_EQ(run.err, "GetAccountSid error!\nNo such account\n") << account;
  }
  // Unchanged: a failed lookup ends the run before logind is called.
  EXPECT_EQ(LingerCalls(), granted);
}

TEST_F(AcctRightsTest, AnotherMachineIsRefusedAndExtraArgumentsAreAUsageError) {
  const CToolRun refused = Run({"G", "root", "faraway"});
  EXPECT_EQ(refused.exitCode, 13);
  EXPECT_EQ(refused.err, "OpenPolicy error!\nObject is remote\n");
  EXPECT_EQ(LingerCalls(), "");
  // Four or more arguments: nothing is granted, not even the first account.
  for (const auto& args : std::vector<std::vector<std::string>>{{"G", "root", "faraway", "extra"}, {"G", "a", "b", "c"}}) {
    const CToolRun extra = Run(args);
    EXPECT_EQ(extra.exitCode, 1) << extra.err;
    EXPECT_EQ(extra.err.rfind("Too many arguments.\nUsage: ", 0), 0u) << extra.err;
  }
  EXPECT_EQ(LingerCalls(), "");
}

TEST_F(AcctRightsTest, UsageAndArgumentsTooLong) {
  const std::string usage = "Usage: " + Tool() +
                            " <G|R> <Account> [TargetMachine]\n"
                            "G=Grant \"Act as part of operating system\" privilegie\n"
                            "R=Revoke same privilegie";
  // Neither list has an account; the empty one runs the program with nothing but its own name.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"G"}}) {
    const CToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, usage);
  }
  // "Revoke-now" has ten characters, one over the limit, and the other two are also one over
  // theirs.
  const std::pair<std::vector<std::string>, std::string> tooLong[] = {
      {{"Revoke-now", "root"}, "The operation is too long (at most 9 characters).\n"},
      {{"G", std::string(258, 'u')}, "The account name is too long (at most 257 characters).\n"},
      {{"G", "root", std::string(256, 'm')}, "The target machine name is too long (at most 255 characters).\n"},
  };
  for (const auto& [args, message] : tooLong) {
    const CToolRun run = Run(args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, message + usage);
  }
  // Argument errors end the run before any call to logind.
  EXPECT_EQ(LingerCalls(), "");
}

TEST_F(AcctRightsTest, ARefusalOfLogindIsReported) {
  const CToolRun run = Run({"G", "nobody"});
  EXPECT_EQ(run.exitCode, 13);
  EXPECT_EQ(run.err, "SetPrivilegeOnAccount error!\nAccess denied\n");
  // The user nobody is expected to have uid 65534, the one the mock refuses. The call is still
  // logged, so this shows that the refusal came from logind and not from an earlier check.
  EXPECT_EQ(LingerCalls(), "SetUserLinger 65534 True False\n");
}

TEST(AcctRightsNoBus, WithoutTheBusOpenPolicyFails) {
  char tmpl[] = "/tmp/orvane-acct-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string dir = tmpl;
  // The child inherits this variable at the fork, so it must be set before RunTool and is removed
  // right after.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir + "/no-bus").c_str(), 1);
  const CToolRun run = RunTool({"G", "root"}, dir + "/err");
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  // rmdir removes only an empty directory, so the error file goes first.
  unlink((dir + "/err").c_str());
  rmdir(dir.c_str());
  EXPECT_EQ(run.exitCode, 13);
  EXPECT_EQ(run.err, "OpenPolicy error!\nNo such file or directory\n");
}

}  // namespace
