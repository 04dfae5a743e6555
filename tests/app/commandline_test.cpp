// The real program's command line as a person meets it: --help and
// --version print and end before anything else; an argument that holds no
// option is told on standard error while start-up goes on; -check reports
// each problem of a settings file with its file and line, sets its exit
// status, and changes no file; log lines reach a terminal on standard error
// and nothing else.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/checkjson.h"
#include "tests/support/orvaneprocess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct CRun {
  int status = -1;
  std::string out, err;
};

std::vector<char*> Pointers(std::vector<std::string>& v) {
  std::vector<char*> p;
  for (auto& s : v) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

std::string ReadAllFrom(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the program to its end with standard output and error captured;
// `prefix` runs it through another program (setpriv).
CRun RunCaptured(const COrvaneTree& tree, std::vector<std::string> args, std::vector<std::string> prefix = {}) {
  args.insert(args.begin(), COrvaneTree::Program());
  args.insert(args.begin(), prefix.begin(), prefix.end());
  std::vector<std::string> env = tree.Environment();
  int outPipe[2], errPipe[2];
  EXPECT_EQ(pipe(outPipe), 0);
  EXPECT_EQ(pipe(errPipe), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    close(outPipe[0]);
    close(errPipe[0]);
    execve(args[0].c_str(), Pointers(args).data(), Pointers(env).data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  CRun r;
  r.out = ReadAllFrom(outPipe[0]);
  r.err = ReadAllFrom(errPipe[0]);
  close(outPipe[0]);
  close(errPipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Every file under the tree with its size and modification time.
std::map<std::string, std::pair<uintmax_t, long long>> Snapshot(const std::string& root) {
  std::map<std::string, std::pair<uintmax_t, long long>> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    files[e.path().string()] = {static_cast<uintmax_t>(st.st_size),
                                st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
  }
  return files;
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(CommandLine, HelpAndVersionPrintAndEndBeforeAnythingElse) {
  COrvaneTree tree;
  const auto before = Snapshot(tree.Root());
  // The short forms Linux users type first mean the same.
  for (const char* option : {"--help", "-h"}) {
    const CRun help = RunCaptured(tree, {option});
    EXPECT_EQ(help.status, 0) << option;
    EXPECT_NE(help.out.find("Usage: Orvane"), std::string::npos) << option;
    for (const char* listed : {"-closeall", "-sign", "-check", "-settings", "-service", "-nf", "--journal",
                               "-h, --help", "-V, --version", "Orvane.log"})
      EXPECT_NE(help.out.find(listed), std::string::npos) << listed;
    EXPECT_TRUE(help.err.empty()) << option << ": " << help.err;
  }
  for (const char* option : {"--version", "-V"}) {
    const CRun version = RunCaptured(tree, {option});
    EXPECT_EQ(version.status, 0) << option;
    EXPECT_EQ(version.out.rfind("Orvane ", 0), 0u) << option << ": " << version.out;
    EXPECT_TRUE(version.err.empty()) << option << ": " << version.err;
  }
  // Nothing was started: no log, no settings directory, no keys.
  EXPECT_EQ(Snapshot(tree.Root()), before);
}

TEST(CommandLine, AnUnknownOptionIsToldAndStartUpGoesOn) {
  COrvaneTree tree;
  // "-sing" is a typo of "-sign": it must not pass unnoticed, nor stop the instance.
  const pid_t pid = tree.Start({"-sing"}, {});
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));
  EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
  EXPECT_TRUE(tree.WaitExit(pid, 10s));

  // The same argument, with standard error read.
  const CRun told = RunCaptured(tree, {"-sing", "-closeall"});
  EXPECT_EQ(told.status, 0);
  EXPECT_NE(told.err.find("unknown option \"-sing\", ignored; see --help"), std::string::npos) << told.err;
  // Options are found anywhere in an argument, in any case; "-nf" hands the whole line on.
  EXPECT_TRUE(RunCaptured(tree, {"--x-CLOSEALL-y"}).err.empty());
  EXPECT_TRUE(RunCaptured(tree, {"-closeall", "whatever", "-NF"}).err.empty());
}

struct CCheckFileCase {
  const char* name;
  const char* text;
  int line;  // of the reported problem
  const char* message;
};

class CommandLineCheck : public ::testing::TestWithParam<CCheckFileCase> {};

TEST_P(CommandLineCheck, ReportsTheFileAndLineAndFails) {
  const CCheckFileCase& c = GetParam();
  COrvaneTree tree;
  const std::string ini = tree.UserDir() + "/Settings.ini";
  WriteFile(ini, std::string("[GENERAL]\nFileVersion=2\n") + c.text);
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  const auto before = Snapshot(tree.Root());
  const CRun r = RunCaptured(tree, {"-check"});
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string where = ini + ":" + std::to_string(c.line) + ": problem: ";
  EXPECT_NE(r.out.find(where), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("signature: valid"), std::string::npos) << r.out;
  EXPECT_EQ(Snapshot(tree.Root()), before) << "-check changed a file";
}

// The same file through --json: valid against the schema, and the same
// problem at the same line, with the same exit status.
TEST_P(CommandLineCheck, JsonReportsTheSameProblem) {
  const CCheckFileCase& c = GetParam();
  COrvaneTree tree;
  const std::string ini = tree.UserDir() + "/Settings.ini";
  WriteFile(ini, std::string("[GENERAL]\nFileVersion=2\n") + c.text);
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  const CRun r = RunCaptured(tree, {"-check", "--json"});
  EXPECT_EQ(r.status, 1) << r.out;
  ASSERT_EQ(CheckJsonSchemaProblems(r.out), "") << r.out;
  const QJsonObject doc = ParseCheckJson(r.out);
  EXPECT_FALSE(doc["ok"].toBool());
  const QJsonArray files = doc["files"].toArray();
  ASSERT_EQ(files.size(), 2);
  const QJsonObject user = files[0].toObject();
  EXPECT_EQ(user["path"].toString().toStdString(), ini);
  EXPECT_EQ(user["scope"].toString(), "user");
  EXPECT_TRUE(user["present"].toBool());
  EXPECT_EQ(user["signature"].toString(), "valid");
  EXPECT_TRUE(HasFinding(user, "problem", c.line, c.message)) << r.out;
  const QJsonObject all = files[1].toObject();
  EXPECT_EQ(all["path"].toString().toStdString(), tree.AllUsersDir() + "/Settings.ini");
  EXPECT_EQ(all["scope"].toString(), "all-users");
  EXPECT_FALSE(all["present"].toBool());
  EXPECT_EQ(all["signature"].toString(), "none");
  EXPECT_TRUE(r.err.empty()) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    BrokenFiles, CommandLineCheck,
    ::testing::Values(
        CCheckFileCase{"MissingCommand", "[PROCESS]\nName1=a\nName2=b\nEnterCommand2=/bin/true\n", 4,
                       "rule 1 has no EnterCommand"},
        CCheckFileCase{"Gap", "[PROCESS]\nName1=a\nEnterCommand1=/bin/true\nName3=c\nEnterCommand3=/bin/true\n", 6,
                       "keys after a gap"},
        CCheckFileCase{"Regex", "[SERVICE]\nName1=(cron\nEnterCommand1=/bin/true\nOption1=4096\n", 4,
                       "does not compile (code 3"},
        CCheckFileCase{"Folder", "[FOLDER]\nFolderName1=/no/such/folder\nModCommand1=/bin/true\nOption1=1\n", 4,
                       "the folder \"/no/such/folder\" does not exist"},
        CCheckFileCase{"UnknownKey", "[WLAN]\nName1=home\nEnterCommand1=/bin/true\nTriggerCnt1=2\n", 6,
                       "unknown key name TriggerCnt1"}),
    [](const ::testing::TestParamInfo<CCheckFileCase>& i) { return std::string(i.param.name); });

TEST(CommandLine, CheckPassesAGoodFileAndCatchesSignatures) {
  COrvaneTree tree;
  const std::string ini = tree.UserDir() + "/Settings.ini";
  EXPECT_EQ(RunCaptured(tree, {"-check"}).status, 0) << "no files at all is nothing wrong";

  WriteFile(ini, "[GENERAL]\nFileVersion=2\n[PROCESS]\nName1=\"gedit\"\nEnterCommand1=/bin/true\n");
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  CRun r = RunCaptured(tree, {"-check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[PROCESS] 1 rule loaded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("rule 1 (line 4): \"gedit\" -> /bin/true"), std::string::npos) << r.out;

  // Changed after signing: told, and a failure, though every rule is fine.
  WriteFile(ini, "[GENERAL]\nFileVersion=2\n[PROCESS]\nName1=\"gedit\"\nEnterCommand1=/bin/false\n");
  r = RunCaptured(tree, {"-check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("does not match its signature"), std::string::npos) << r.out;

  // A file never signed, for a user without keys: no key is made by the check.
  COrvaneTree fresh;
  WriteFile(fresh.UserDir() + "/Settings.ini", "[PROCESS]\nName1=a\nEnterCommand1=/bin/true\n");
  const auto before = Snapshot(fresh.Root());
  r = RunCaptured(fresh, {"-CHECK"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Snapshot(fresh.Root()), before);
  // What is wrong is that it was never signed, not a missing key.
  EXPECT_NE(r.out.find(fresh.UserDir() + "/Settings.ini: not signed yet: run \"Orvane -sign\""), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("key"), std::string::npos) << r.out;
  // The same for a user who has keys.
  WriteFile(ini + ".new", "[PROCESS]\nName1=b\nEnterCommand1=/bin/true\n");
  fs::rename(ini + ".new", ini);
  fs::remove(ini + ".sig");
  r = RunCaptured(tree, {"-check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("not signed yet: run \"Orvane -sign\""), std::string::npos) << r.out;
}

// Each signature verdict as JSON, beside the text that tells it, and a
// file that cannot be read; the exit status follows the findings.
TEST(CommandLine, JsonCarriesEachSignatureVerdict) {
  COrvaneTree tree;
  const std::string ini = tree.UserDir() + "/Settings.ini";
  const std::string all = tree.AllUsersDir() + "/Settings.ini";
  auto check = [&tree](int status) {
    const CRun r = RunCaptured(tree, {"-check", "--JSON"});
    EXPECT_EQ(r.status, status) << r.out;
    EXPECT_EQ(CheckJsonSchemaProblems(r.out), "") << r.out;
    const QJsonObject doc = ParseCheckJson(r.out);
    EXPECT_EQ(doc["ok"].toBool(), status == 0) << r.out;
    return doc["files"].toArray();
  };
  QJsonArray files = check(0);
  EXPECT_EQ(files[0].toObject()["signature"].toString(), "none");

  WriteFile(ini, "[PROCESS]\nName1=\"gedit\"\nEnterCommand1=/bin/true\n");
  chmod(ini.c_str(), 0600);
  files = check(1);
  EXPECT_EQ(files[0].toObject()["signature"].toString(), "not-signed");
  EXPECT_TRUE(HasFinding(files[0].toObject(), "problem", 0, "not signed yet"));

  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  files = check(0);
  QJsonObject user = files[0].toObject();
  EXPECT_EQ(user["signature"].toString(), "valid");
  const QJsonArray process = user["rules"].toObject()["PROCESS"].toArray();
  ASSERT_EQ(process.size(), 1);
  EXPECT_EQ(process[0].toObject()["number"].toInt(), 1);
  EXPECT_EQ(process[0].toObject()["line"].toInt(), 2);
  EXPECT_EQ(process[0].toObject()["match"].toString(), "gedit");
  EXPECT_EQ(process[0].toObject()["command"].toString(), "/bin/true");
  EXPECT_TRUE(user["findings"].toArray().isEmpty());

  // Open to others: a warning for the file as a whole, no failure.
  chmod(ini.c_str(), 0644);
  files = check(0);
  EXPECT_TRUE(HasFinding(files[0].toObject(), "warning", 0, "run chmod 600"));

  WriteFile(ini, "[PROCESS]\nName1=\"gedit\"\nEnterCommand1=/bin/false\n");
  files = check(1);
  EXPECT_EQ(files[0].toObject()["signature"].toString(), "bad");
  EXPECT_TRUE(HasFinding(files[0].toObject(), "problem", 0, "does not match its signature"));

  // The all-users file: a directory in its place cannot be read.
  fs::remove(ini);
  fs::create_directories(all);
  files = check(1);
  const QJsonObject allUsers = files[1].toObject();
  EXPECT_TRUE(allUsers["present"].toBool());
  EXPECT_FALSE(allUsers["readable"].toBool());
  EXPECT_EQ(allUsers["signature"].toString(), "none");
  EXPECT_TRUE(HasFinding(allUsers, "problem", 0, "cannot be read"));
}

// "-sign FILE" as root signs the all-users file under the path every
// instance reads it by, starting nothing; anything else is refused with a
// reason and exit status 1, and no signature is written.
TEST(CommandLine, SignFileSignsTheAllUsersFileOnly) {
  COrvaneTree tree;
  const std::string all = tree.AllUsersDir() + "/Settings.ini";
  const std::string user = tree.UserDir() + "/Settings.ini";
  WriteFile(all, "[PROCESS]\nName1=\"cron\"\nEnterCommand1=/bin/true\n");
  WriteFile(user, "[PROCESS]\nName1=\"gedit\"\nEnterCommand1=/bin/true\n");

  struct {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> prefix;
    const char* told;
  } const refused[] = {
      {"user file", {"-sign", user}, {}, "is not the settings file for all users"},
      {"other name", {"-sign", tree.AllUsersDir() + "/Settings.ini.bak"}, {}, "is not the settings file for all users"},
      {"other option", {"-sign", all, "-service"}, {}, "takes no other argument (\"-service\")"},
      {"not root",
       {"-sign", all},
       {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"},
       "only root can sign"},
  };
  for (const auto& c : refused) {
    const CRun r = RunCaptured(tree, c.args, c.prefix);
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.told), std::string::npos) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find("nothing was signed"), std::string::npos) << c.name << ": " << r.err;
    EXPECT_FALSE(fs::exists(all + ".sig")) << c.name;
    EXPECT_FALSE(fs::exists(user + ".sig")) << c.name;
  }
  EXPECT_FALSE(fs::exists(tree.LogPath())) << "no instance was started";

  // Spelled another way (a ".." on the way): signed as the instances read it.
  const CRun signedRun = RunCaptured(tree, {"-SIGN", tree.AllUsersDir() + "/../Orvane/Settings.ini"});
  EXPECT_EQ(signedRun.status, 0) << signedRun.err;
  EXPECT_EQ(signedRun.out, "Orvane: signed " + all + "\n");
  EXPECT_FALSE(fs::exists(user + ".sig")) << "the user's file is not touched";
  EXPECT_FALSE(fs::exists(tree.LogPath())) << "no instance was started";
  const CRun r = RunCaptured(tree, {"-check", "--json"});
  const QJsonObject allUsers = ParseCheckJson(r.out)["files"].toArray()[1].toObject();
  EXPECT_EQ(allUsers["signature"].toString(), "valid") << r.out;

  // Not a regular file: a symbolic link to one, a FIFO, nothing at all.
  const std::string target = tree.Root() + "/elsewhere.ini";
  WriteFile(target, "[PROCESS]\nName1=x\nEnterCommand1=/bin/true\n");
  fs::remove(all + ".sig");
  fs::rename(all, all + ".kept");
  fs::create_symlink(target, all);
  CRun link = RunCaptured(tree, {"-sign", all});
  EXPECT_EQ(link.status, 1);
  EXPECT_NE(link.err.find("is not a regular file (a symbolic link)"), std::string::npos) << link.err;
  fs::remove(all);
  ASSERT_EQ(mkfifo(all.c_str(), 0644), 0);
  link = RunCaptured(tree, {"-sign", all});
  EXPECT_EQ(link.status, 1);
  EXPECT_NE(link.err.find("is not a regular file"), std::string::npos) << link.err;
  fs::remove(all);
  link = RunCaptured(tree, {"-sign", all});
  EXPECT_EQ(link.status, 1);
  EXPECT_NE(link.err.find("No such file"), std::string::npos) << link.err;
  EXPECT_FALSE(fs::exists(all + ".sig"));
}

// The fleet's way: a tool replaces the all-users file under a running
// instance and signs it with "-sign FILE"; the instance loads the new rules.
TEST(CommandLine, SignFileBringsNewAllUsersRulesIntoARunningInstance) {
  COrvaneTree tree;
  const std::string all = tree.AllUsersDir() + "/Settings.ini";
  auto rules = [&tree](const std::string& folder) {
    fs::create_directories(tree.Root() + "/" + folder);
    return "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=\"" + tree.Root() + "/" + folder +
           "\"\nFilter1=\nModCommand1=/usr/bin/touch \"" + tree.Root() + "/fired-" + folder +
           "\"\nunused1=0\nOption1=1\nTriggerCount1=1\n";
  };
  WriteFile(all, rules("first"));
  ASSERT_EQ(RunCaptured(tree, {"-sign", all}).status, 0);
  const pid_t pid = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));
  ASSERT_TRUE(tree.WaitForLog("Successfully added a watch on folder " + tree.Root() + "/first", 5s, 1, pid));

  WriteFile(all + ".new", rules("second"));
  fs::rename(all + ".new", all);
  const CRun r = RunCaptured(tree, {"-sign", all});
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(tree.WaitForLog("Successfully added a watch on folder " + tree.Root() + "/second", 10s, 1, pid));
  WriteFile(tree.Root() + "/second/new.txt", "x");
  EXPECT_TRUE(WaitForFile(tree.Root() + "/fired-second", 10s));
  EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
  EXPECT_TRUE(tree.WaitExit(pid, 10s));
}

// Reads the pty until text shows up or the time is out.
bool ReadUntil(int fd, std::string& seen, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(CommandLine, LogLinesGoToATerminalOnly) {
  COrvaneTree tree;
  std::vector<std::string> args{COrvaneTree::Program()};
  std::vector<std::string> env = tree.Environment();
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execve(args[0].c_str(), Pointers(args).data(), Pointers(env).data());
    _exit(127);
  }
  std::string seen;
  EXPECT_TRUE(ReadUntil(master, seen, "Initiation done. Waiting for events.", 20s)) << seen;
  EXPECT_NE(seen.find("INFO\t"), std::string::npos);
  EXPECT_NE(seen.find("Starting new instance of Orvane"), std::string::npos);
  EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
  EXPECT_TRUE(ReadUntil(master, seen, "Closing this instance of Orvane", 10s)) << seen;
  int status = 0;
  waitpid(pid, &status, 0);
  close(master);

  // Standard error into a file: the log has the lines, the file none.
  const std::string errPath = tree.Root() + "/stderr.txt";
  const pid_t quiet = fork();
  if (quiet == 0) {
    const int fd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    execve(args[0].c_str(), Pointers(args).data(), Pointers(env).data());
    _exit(127);
  }
  EXPECT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, quiet));
  EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
  waitpid(quiet, &status, 0);
  std::ifstream err(errPath);
  const std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find("INFO"), std::string::npos) << text;
}

}  // namespace
