// Event-log triggers through the real program against a real journald (run
// under tests/support/run-journald): rules by log, source, type, message
// (a regular expression with option 0x8000, else the whole text) and event
// identifier fire with the entry's values in the command; an entry written
// twice fires twice; entries written before the start fire nothing; a burst
// of 20,000 entries fires every matching one once, in order; an ordinary
// user who may not read the system journal gets the start-up line and still
// sees its own entries; odd entries (invalid UTF-8, binary, 1 MB, no
// message) fire with what they have.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "recorder.h"
#include "tests/support/orvaneprocess.h"

namespace {

using namespace std::chrono_literals;

struct CEventLogRuleText {
  std::string log, source, type, description, eventId;
  std::string command;
  int option = 0x8000;  // as the event-log page saves
};

std::string Tag(const std::string& what) { return what + std::to_string(getpid()); }

void WriteRules(const std::string& dir, const std::vector<CEventLogRuleText>& rules) {
  std::filesystem::create_directories(dir);
  std::ofstream ini(dir + "/Settings.ini", std::ios::binary | std::ios::trunc);
  ini << "[GENERAL]\r\nShowTrayIcon=0\r\n[EVENTLOG]\r\n";
  for (size_t i = 0; i < rules.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    const CEventLogRuleText& r = rules[i];
    ini << "LogFile" << n << "=\"" << r.log << "\"\r\nEventSource" << n << "=\"" << r.source << "\"\r\nEventType" << n
        << "=\"" << r.type << "\"\r\nDescription" << n << "=\"" << r.description << "\"\r\nEventID" << n << "=\""
        << r.eventId << "\"\r\nCommand" << n << "=" << r.command << "\r\nOption" << n << "=" << r.option
        << "\r\nTriggerCount" << n << "=1\r\n";
  }
}

void Send(const std::string& id, const std::string& message, int priority = 6, int facility = 1) {
  ASSERT_EQ(sd_journal_send("MESSAGE=%s", message.c_str(), "SYSLOG_IDENTIFIER=%s", id.c_str(), "PRIORITY=%d",
                            priority, "SYSLOG_FACILITY=%d", facility, nullptr),
            0);
}

// The "Executing: " lines of the log, without their prefix.
std::vector<std::string> Executed(const COrvaneTree& tree) {
  std::vector<std::string> out;
  for (const std::string& line : tree.LogLines()) {
    const size_t at = line.find("\tExecuting: ");
    if (at != std::string::npos) out.push_back(line.substr(at + 12));
  }
  return out;
}

TEST(EventLogE2E, RulesByEachMatchStringWithTheEntrysValues) {
  COrvaneTree tree;
  const std::string rec = ARGV_RECORDER_PATH;
  const std::string out = tree.Root() + "/";
  const std::string sec = Tag("orvsec"), src = Tag("orvsrc"), msg = Tag("orvmsg"), plain = Tag("orvplain"),
                    ident = Tag("orvid"), done = Tag("orvdone");
  WriteRules(tree.UserDir(),
             {
                 {"Security", sec, "", "", "", rec + " " + out + "sec-%RECORDNUMBER% %LOGFILE% %TYPE%"},
                 {"", src, "error", "", "", rec + " " + out + "src-%RECORDNUMBER% %SOURCENAME% %EVENTIDENTIFIER%"},
                 {"Application", msg, "", "^disk [0-9]+ (is )?full$", "", rec + " " + out + "msg-%RECORDNUMBER% %MESSAGE%"},
                 {"", plain, "", "word", "", "/bin/true plain-word", 0},
                 {"", plain, "", "The Whole Message", "", "/bin/true plain-whole %MESSAGE%", 0},
                 {"", ident, "", "", "1073741838", "/bin/true ident %EVENTIDENTIFIER% %MESSAGE%"},
                 {"", done, "", "", "", "/bin/true done"},
             });
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  // Before the start: none of these may fire.
  Send(sec, "early", 3, 10);
  Send(src, "early", 3);
  Send(msg, "disk 1 full");
  Send(ident, "early");

  const pid_t orvane = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));
  for (const char* log : {"Application", "Security", "System"})
    EXPECT_TRUE(tree.WaitForLog(std::string("Added watch on the ") + log + " log.", 1s, 1, orvane)) << log;

  Send(sec, "session opened", 6, 10);              // Security, success audit
  Send(src, "not an error", 6);                    // wrong type
  Send(src, "went wrong", 3);                      // error
  Send(msg, "disk 42 is full");                    // matches the expression
  Send(msg, "disk 42 is full");                    // twice: fires twice
  Send(msg, "the disk 42 is full");                // does not
  Send(plain, "one word here");                    // a plain string must be the whole text
  Send(plain, "THE WHOLE MESSAGE");                // without regard to case
  Send(ident, "information");                      // 0x40000000 | (1 * 8 + 6)
  Send(ident, "an error", 3);                      // negative, never this identifier
  Send(done, "last");
  ASSERT_TRUE(tree.WaitForLog("Executing: /bin/true done", 20s, 1, orvane));
  // Each log is a subscription of its own, so the Security entry may be
  // handled after the last Application one.
  EXPECT_TRUE(tree.WaitForLog("A matching EventLog entry was written in the Security log", 5s, 1, orvane));

  const std::vector<std::string> executed = Executed(tree);
  auto count = [&](const std::string& prefix) {
    return std::count_if(executed.begin(), executed.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count(rec + " " + out + "sec-"), 1);
  EXPECT_EQ(count(rec + " " + out + "src-"), 1);
  EXPECT_EQ(count(rec + " " + out + "msg-"), 2);
  EXPECT_EQ(count("/bin/true plain-word"), 0);
  EXPECT_EQ(count("/bin/true plain-whole THE WHOLE MESSAGE"), 1);
  EXPECT_EQ(count("/bin/true ident 1073741838 information"), 1);
  EXPECT_EQ(count("/bin/true ident"), 1);
  EXPECT_EQ(tree.CountLog("A matching EventLog entry was written in the Security log", orvane), 1);
  // Every entry received writes its line, matched or not.
  EXPECT_GE(tree.CountLog("In CEventLogMgr::ChangeHandler", orvane), 11);

  // The recorded commands: the values, each one argument.
  // The recorders run on their own; each renames its record into place.
  std::vector<CRecordedStart> starts;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (starts.size() < 4 && std::chrono::steady_clock::now() < end) {
    starts.clear();
    for (const auto& f : std::filesystem::directory_iterator(tree.Root())) {
      const std::string name = f.path().filename().string();
      if (name.rfind("sec-", 0) && name.rfind("src-", 0) && name.rfind("msg-", 0)) continue;
      if (auto r = ReadRecordedStart(f.path().string())) starts.push_back(*r);
    }
    if (starts.size() < 4) std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(starts.size(), 4u);
  std::vector<int> msgRecords;
  for (const CRecordedStart& s : starts) {
    const std::string name = std::filesystem::path(s.argv[1]).filename().string();
    if (name.rfind("sec-", 0) == 0) {
      EXPECT_EQ(s.argv, (std::vector<std::string>{rec, s.argv[1], "Security", "Success audit"}));
    } else if (name.rfind("src-", 0) == 0) {
      EXPECT_EQ(s.argv, (std::vector<std::string>{rec, s.argv[1], src, std::to_string(int32_t(0xC000000Bu))}));
    } else {
      EXPECT_EQ(s.argv, (std::vector<std::string>{rec, s.argv[1], "disk 42 is full"}));
      msgRecords.push_back(std::stoi(name.substr(4)));
    }
  }
  ASSERT_EQ(msgRecords.size(), 2u);
  EXPECT_NE(msgRecords[0], msgRecords[1]);  // two entries, two record numbers
}

TEST(EventLogE2E, BurstOfTwentyThousandFiresEveryMatchOnceInOrder) {
  COrvaneTree tree;
  const std::string id = Tag("orvburst");
  WriteRules(tree.UserDir(), {{"Application", id, "", "^burst [0-9]*[02468]$", "", "/bin/true %MESSAGE%"}});
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  const pid_t orvane = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Added watch on the Application log.", 10s, 1, orvane));
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));
  constexpr int kEntries = 20000;
  for (int i = 0; i < kEntries; ++i) Send(id, "burst " + std::to_string(i));
  ASSERT_TRUE(tree.WaitForLog("Executing: /bin/true burst " + std::to_string(kEntries - 2), 180s, 1, orvane));
  const std::vector<std::string> executed = Executed(tree);
  ASSERT_EQ(executed.size(), size_t(kEntries / 2));
  for (int i = 0; i < kEntries / 2; ++i)
    ASSERT_EQ(executed[size_t(i)], "/bin/true burst " + std::to_string(2 * i)) << i;
}

// Entries the journal takes but no text handles well: invalid UTF-8, a
// binary message with a NUL byte, a message of 1 MB, no message at all.
// Each fires with what it has (%DATA% is a binary message in hexadecimal),
// a command too long to start is not started, and the program goes on.
TEST(EventLogE2E, OddEntriesFireWithWhatTheyHave) {
  COrvaneTree tree;
  const std::string rec = ARGV_RECORDER_PATH;
  const std::string id = Tag("orvodd");
  WriteRules(tree.UserDir(), {{"", id, "", "", "", rec + " " + tree.Root() + "/a-%RECORDNUMBER% %DATA%"},
                              {"", id, "", "", "", rec + " " + tree.Root() + "/m-%RECORDNUMBER% %MESSAGE%"}});
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  const pid_t orvane = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));

  const std::string ident = "SYSLOG_IDENTIFIER=" + id;
  auto sendv = [&](const std::string& message, bool withMessage = true) {
    const std::string field = "MESSAGE=" + message;
    struct iovec iov[2] = {{const_cast<char*>(ident.data()), ident.size()},
                           {const_cast<char*>(field.data()), field.size()}};
    ASSERT_EQ(sd_journal_sendv(iov, withMessage ? 2 : 1), 0);
  };
  sendv("\xff\xfe bad");
  sendv(std::string("a\0b", 3));
  sendv(std::string(1 << 20, 'x'));
  sendv("", false);
  sendv("done");
  // The records of each rule, oldest entry first.
  auto records = [&](const std::string& prefix, size_t n) {
    std::map<int, CRecordedStart> byNumber;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (byNumber.size() < n && std::chrono::steady_clock::now() < end) {
      for (const auto& f : std::filesystem::directory_iterator(tree.Root())) {
        const std::string name = f.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        if (auto r = ReadRecordedStart(f.path().string())) byNumber.emplace(std::stoi(name.substr(2)), *r);
      }
      if (byNumber.size() < n) std::this_thread::sleep_for(5ms);
    }
    std::vector<std::vector<std::string>> out;
    for (auto& [number, r] : byNumber) out.emplace_back(r.argv.begin() + 2, r.argv.end());
    return out;
  };
  using Args = std::vector<std::vector<std::string>>;
  // An empty value stays an (empty) argument.
  EXPECT_EQ(records("a-", 5), (Args{{"FFFE20626164"}, {"610062"}, {""}, {""}, {""}}));
  ASSERT_TRUE(tree.WaitForLog("Executing: " + rec + " " + tree.Root() + "/m-", 5s, 5, orvane));
  // The 1 MB message is more than exec takes as one argument: refused, and
  // the log says so.
  EXPECT_EQ(records("m-", 4), (Args{{"\xff\xfe bad"}, {"a"}, {""}, {"done"}}));
  EXPECT_EQ(tree.CountLog("A command was not started: with its values, its arguments pass the ", orvane), 1);
  EXPECT_TRUE(tree.IsRunning(orvane));
  EXPECT_GE(tree.CountLog("In CEventLogMgr::ChangeHandler", orvane), 5);
}

// Runs `argv` as uid/gid 1000 with no supplementary groups; waits for it
// when `wait`, else returns its pid.
pid_t RunAsUser(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool wait) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(1000) != 0 || setuid(1000) != 0) _exit(120);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    execve(a[0], a.data(), e.data());
    _exit(121);
  }
  if (!wait) return pid;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EventLogE2E, OrdinaryUserSeesItsOwnEntries) {
  // Entries of ordinary users go to journals of their own once journald
  // has moved to /var/log/journal.
  const char* journald = std::getenv("ORVANE_JOURNALD_PID");
  ASSERT_TRUE(journald);
  if (!std::filesystem::exists("/run/systemd/journal/flushed")) {
    ASSERT_EQ(kill(std::atoi(journald), SIGUSR1), 0);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists("/run/systemd/journal/flushed") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(std::filesystem::exists("/run/systemd/journal/flushed"));
  }
  COrvaneTree tree;
  const std::string mine = Tag("orvmine"), root = Tag("orvroot");
  WriteRules(tree.UserDir(), {{"", mine, "", "", "", "/bin/true mine %USER% %MESSAGE%"},
                              {"", root, "", "", "", "/bin/true root %MESSAGE%"},
                              {"Security", mine, "", "", "", "/bin/true security %MESSAGE%"}});
  // Root makes the machine key once, as an administrator would.
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  std::filesystem::create_directories(tree.Root() + "/home");
  ASSERT_EQ(chmod(tree.Root().c_str(), 0755), 0);
  for (const auto& p : std::filesystem::recursive_directory_iterator(tree.Root()))
    ASSERT_EQ(lchown(p.path().c_str(), 1000, 1000), 0) << p.path();
  ASSERT_EQ(lchown(tree.Root().c_str(), 1000, 1000), 0);
  const std::vector<std::string> env = tree.Environment();
  ASSERT_EQ(RunAsUser({COrvaneTree::Program(), "-sign"}, env, true), 0);
  const pid_t orvane = RunAsUser({COrvaneTree::Program()}, env, false);
  struct Ender {
    pid_t pid;
    ~Ender() { EndChild(pid); }
  } ender{orvane};
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane));
  EXPECT_EQ(tree.CountLog("SeSecurityPrivilege not held. Security EventLog messages can't be detected.", orvane), 1);

  const std::string logger = "/usr/bin/logger";
  Send(root, "from root");  // in the system journal: not readable
  ASSERT_EQ(RunAsUser({logger, "-u", "/run/systemd/journal/dev-log", "-t", mine, "-p", "authpriv.info", "secret"}, {},
                      true),
            0);
  ASSERT_EQ(RunAsUser({logger, "-u", "/run/systemd/journal/dev-log", "-t", mine, "-p", "user.notice", "own entry"}, {},
                      true),
            0);
  const struct passwd* pw = getpwuid(1000);
  const std::string user = pw ? pw->pw_name : "1000";
  EXPECT_TRUE(tree.WaitForLog("Executing: /bin/true mine " + user + " own entry", 20s, 1, orvane));
  EXPECT_EQ(tree.CountLog("Executing: /bin/true root", orvane), 0);
  EXPECT_EQ(tree.CountLog("Executing: /bin/true security", orvane), 0);
  EXPECT_EQ(tree.CountLog("Executing: /bin/true mine " + user + " secret", orvane), 0);
}

}  // namespace
