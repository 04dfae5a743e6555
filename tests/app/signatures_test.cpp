// The real program and the settings signatures: the machine container that
// root's first start creates, the warning that stops start-up at a settings
// file that was changed behind the program's back, "-sign" as root and as an
// ordinary user (setpriv), and private keys that never leak.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/testfiles.h"
#include "app/signaturewarning.h"
#include "platform/textconv.h"
#include "tests/support/orvaneprocess.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kContainer = "{6D28BDD7-E555-84cc-8AAE-65BE20E257D2}";
constexpr const char* kStarted = "Initiation done. Waiting for events.";
constexpr const char* kSample = "[GENERAL]\r\nFileVersion=2\r\n[PROCESS]\r\nCount=1\r\nProcess1=editor\r\n"
                                "Command1=/usr/bin/true\r\n";


void FlipByte(const std::string& path, size_t pos) {
  std::string data = ReadFileBytes(path);
  ASSERT_LT(pos, data.size());
  data[pos] = char(data[pos] ^ 0x20);
  WriteFileBytes(path, data);
}

int Mode(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

std::string LogText(const std::string& path) {
  std::string bytes = ReadFileBytes(path);
  if (bytes.rfind("\xFF\xFE", 0) == 0) bytes.erase(0, 2);
  return WideToUtf8(Utf16leToWide(bytes));
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

// The body of a PEM private key: what must never appear anywhere else.
std::string KeyBody(const std::string& pemPath) {
  const std::string pem = ReadFileBytes(pemPath);
  const size_t begin = pem.find('\n');
  const size_t end = pem.find("-----END");
  if (begin == std::string::npos || end == std::string::npos || end <= begin) return {};
  std::string body = pem.substr(begin + 1, end - begin - 1);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

struct CRun {
  int status = -1;  // exit code, 128 + signal, -1 on time-out
  std::string out, err;
};

// One user's side of a tree: root's (the tree itself) or the ordinary
// user "nobody", with config, runtime and home directories of its own and
// the tree's all-users directory.
class CUser {
 public:
  CUser(COrvaneTree& tree, bool nobody) : m_tree(tree), m_nobody(nobody) {
    m_base = nobody ? tree.Root() + "/nobody" : tree.Root();
    if (nobody) {
      const passwd* pw = getpwnam("nobody");
      const group* gr = getgrnam("nogroup");
      chmod(tree.Root().c_str(), 0711);
      for (const char* d : {"", "/config", "/run", "/home"}) {
        const std::string p = m_base + d;
        mkdir(p.c_str(), 0700);
        if (pw && gr) {
          EXPECT_EQ(chown(p.c_str(), pw->pw_uid, gr->gr_gid), 0) << p;
        }
      }
    }
  }
  std::string UserDir() const { return m_base + "/config/Orvane"; }
  std::string UserIni() const { return UserDir() + "/Settings.ini"; }
  std::string AllIni() const { return m_tree.AllUsersDir() + "/Settings.ini"; }
  std::string Log() const { return LogText(UserDir() + "/Orvane.log"); }

  pid_t Start(const std::vector<std::string>& args) {
    std::vector<std::string> argStore;
    if (m_nobody) argStore = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    argStore.push_back(COrvaneTree::Program());
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (const std::string& e : m_tree.Environment()) {
      if (e.rfind("XDG_CONFIG_HOME=", 0) == 0) envStore.push_back("XDG_CONFIG_HOME=" + m_base + "/config");
      else if (e.rfind("XDG_RUNTIME_DIR=", 0) == 0) envStore.push_back("XDG_RUNTIME_DIR=" + m_base + "/run");
      else if (e.rfind("HOME=", 0) == 0) envStore.push_back("HOME=" + m_base + "/home");
      else envStore.push_back(e);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    m_outPath = m_tree.Root() + "/out." + std::to_string(++m_runs);
    m_errPath = m_tree.Root() + "/err." + std::to_string(m_runs);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, m_outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, m_errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  CRun Wait(pid_t pid, std::chrono::milliseconds limit = 20s) {
    CRun r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    r.out = ReadFileBytes(m_outPath);
    r.err = ReadFileBytes(m_errPath);
    m_seen += r.out + r.err;
    return r;
  }

  CRun Run(const std::vector<std::string>& args) { return Wait(Start(args)); }

  // Starts the program; true when it reached the running state (it is
  // then ended with SIGTERM, the normal shutdown path).
  bool Starts() {
    const pid_t pid = Start({});
    const std::string tag = "\t" + std::to_string(pid) + "\t" + kStarted;
    bool started = false;
    for (auto deadline = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < deadline;) {
      if (Log().find(tag) != std::string::npos) {
        started = true;
        break;
      }
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        m_seen += ReadFileBytes(m_outPath) + ReadFileBytes(m_errPath);
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGTERM);
    Wait(pid, 10s);
    return started;
  }

  // Everything the runs wrote to standard output and error.
  const std::string& Seen() const { return m_seen; }

 private:
  COrvaneTree& m_tree;
  bool m_nobody;
  std::string m_base, m_outPath, m_errPath, m_seen;
  int m_runs = 0;
};

std::string Warning(const std::vector<std::string>& files, bool allUsersFailed, bool admin) {
  return WideToUtf8(SignatureWarningText(files, allUsersFailed, admin));
}

// The warning as the log holds it: one line, its line breaks escaped.
std::string LoggedWarning(const std::vector<std::string>& files, bool allUsersFailed, bool admin) {
  std::string text;
  for (char c : Warning(files, allUsersFailed, admin)) text += c == '\n' ? std::string("\\x0a") : std::string(1, c);
  return text;
}

// No private key body is found in any other file of the tree, nor in what
// the programs printed; the key files themselves are the owner's alone.
void ExpectNoKeyLeaks(const COrvaneTree& tree, const std::string& printed) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& e : fs::recursive_directory_iterator(tree.Root()))
    if (e.is_regular_file() && e.path().filename() == "signature.key") {
      keys.emplace_back(e.path().string(), KeyBody(e.path().string()));
      EXPECT_EQ(Mode(e.path().string()), 0600) << e.path();
      EXPECT_FALSE(keys.back().second.empty()) << e.path();
    }
  ASSERT_FALSE(keys.empty());
  for (const auto& e : fs::recursive_directory_iterator(tree.Root())) {
    if (!e.is_regular_file() || e.path().filename() == "signature.key") continue;
    std::string content = ReadFileBytes(e.path().string());
    if (e.path().filename() == "Orvane.log") content = LogText(e.path().string());
    for (const auto& [path, body] : keys) {
      EXPECT_EQ(content.find(body), std::string::npos) << path << " leaks into " << e.path();
      EXPECT_EQ(content.find(body.substr(0, 32)), std::string::npos) << path << " leaks into " << e.path();
    }
  }
  for (const auto& [path, body] : keys) EXPECT_EQ(printed.find(body.substr(0, 32)), std::string::npos) << path;
}

TEST(Signatures, RootCreatesMachineContainerAtFirstStart) {
  COrvaneTree tree;
  CUser root(tree, false);
  const CRun r = root.Run({"-sign"});
  EXPECT_EQ(r.status, 0);
  const std::string log = root.Log();
  EXPECT_EQ(Count(log, "Failed to initialize CryptAPI, running as admin so retrying..."), 1);
  EXPECT_EQ(Count(log, "Suceeded to initialize CryptAPI"), 1);
  EXPECT_EQ(Count(log, "No local ini-file exists. Can't sign it"), 1);
  const std::string machine = tree.AllUsersDir() + "/" + kContainer;
  EXPECT_EQ(Mode(machine), 0755);
  EXPECT_EQ(Mode(machine + "/signature.key"), 0600);
  EXPECT_EQ(Mode(machine + "/signature.pub"), 0644);
  EXPECT_EQ(Mode(root.UserDir() + "/" + kContainer + "/signature.key"), 0600);
  // The second start opens it at once.
  EXPECT_TRUE(root.Starts());
  EXPECT_EQ(Count(root.Log(), "Failed to initialize CryptAPI"), 1);
  ExpectNoKeyLeaks(tree, root.Seen());
}

// What the package runs when it is installed: the machine key alone, made
// once and kept after; nothing of root's own.
TEST(Signatures, SetupKeysMakesTheMachineKeyAndKeepsIt) {
  COrvaneTree tree;
  CUser root(tree, false);
  CRun r = root.Run({"-setupkeys"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string machine = tree.AllUsersDir() + "/" + kContainer;
  EXPECT_EQ(r.out, "Orvane: the machine's signing key is in " + machine + "\n");
  EXPECT_EQ(Mode(machine + "/signature.key"), 0600);
  EXPECT_EQ(Mode(machine + "/signature.pub"), 0644);
  EXPECT_FALSE(fs::exists(root.UserDir())) << "root's own settings folder was made";
  const std::string key = ReadFileBytes(machine + "/signature.key");
  ASSERT_EQ(root.Run({"-setupkeys"}).status, 0);
  EXPECT_EQ(ReadFileBytes(machine + "/signature.key"), key);
  // The first start as root finds it, and retries nothing.
  EXPECT_TRUE(root.Starts());
  EXPECT_EQ(Count(root.Log(), "Failed to initialize CryptAPI"), 0);
  if (geteuid() == 0) {
    CUser nobody(tree, true);
    EXPECT_TRUE(nobody.Starts()) << "an ordinary user's first start needs only the machine key";
    r = nobody.Run({"-setupkeys"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("only root"), std::string::npos) << r.err;
  }
}

TEST(Signatures, OrdinaryUserNeedsRootOnce) {
  COrvaneTree tree;
  CUser nobody(tree, true);
  const CRun r = nobody.Run({});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(Count(nobody.Log(),
                  "Failed to initialize CryptAPI, need to run Orvane as admin once to initialize the application"),
            1);
  EXPECT_EQ(Count(nobody.Log(), "Read settings."), 0);
  EXPECT_FALSE(fs::exists(tree.AllUsersDir() + "/" + kContainer));
}

TEST(Signatures, ChangedFileStopsAtWarningUntilSigned) {
  COrvaneTree tree;
  CUser root(tree, false);
  ASSERT_EQ(root.Run({"-sign"}).status, 0);
  WriteFileBytes(root.UserIni(), kSample);

  // Never signed: the warning on standard error and in the log, then the end.
  CRun r = root.Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, Warning({root.UserIni()}, false, true) + "\n");
  EXPECT_EQ(Count(root.Log(), LoggedWarning({root.UserIni()}, false, true)), 1);
  EXPECT_EQ(Count(root.Log(), "Read settings."), 0);

  r = root.Run({"-SIGN"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Count(root.Log(), "Local ini-file exists. Signing it"), 1);
  EXPECT_EQ(r.out, "Orvane: signed " + root.UserIni() + "\n");
  EXPECT_TRUE(root.Starts());

  // One byte of the file, then one byte of its signature.
  FlipByte(root.UserIni(), 12);
  EXPECT_EQ(root.Run({}).status, 1);
  EXPECT_EQ(Count(root.Log(), LoggedWarning({root.UserIni()}, false, true)), 2);
  ASSERT_EQ(root.Run({"-sign"}).status, 0);
  EXPECT_TRUE(root.Starts());
  FlipByte(root.UserIni() + ".sig", 40);
  EXPECT_EQ(root.Run({}).status, 1);
  ASSERT_EQ(root.Run({"-sign"}).status, 0);
  EXPECT_TRUE(root.Starts());

  // The all-users file: root signs it too.
  WriteFileBytes(root.AllIni(), kSample);
  r = root.Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, Warning({root.AllIni()}, true, true) + "\n");  // root may sign it: no line about that
  r = root.Run({"-sign"});
  EXPECT_EQ(Count(root.Log(), "Signing all-users file"), 1);
  EXPECT_EQ(r.out, "Orvane: signed " + root.UserIni() + "\nOrvane: signed " + root.AllIni() + "\n");
  EXPECT_TRUE(root.Starts());

  // "-nf" turns "-sign" off.
  FlipByte(root.UserIni(), 3);
  r = root.Run({"-sign", "-nf"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(Count(root.Log(), "Local ini-file exists. Signing it"), 4);
  ExpectNoKeyLeaks(tree, root.Seen());
}

// "-sign" that cannot write a signature says so and fails; the file stays
// unsigned and the next start still stops at the warning.
TEST(Signatures, SignInAReadOnlyFolderFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users (root writes into a read-only folder)";
  COrvaneTree tree;
  CUser root(tree, false);
  CUser nobody(tree, true);
  ASSERT_EQ(root.Run({"-sign"}).status, 0);
  CRun r = nobody.Run({"-sign"});  // makes the user's keys
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Orvane: no settings file to sign at " + nobody.UserIni() + "\n");
  WriteFileBytes(nobody.UserIni(), kSample);
  EXPECT_EQ(chown(nobody.UserIni().c_str(), getpwnam("nobody")->pw_uid, -1), 0);
  ASSERT_EQ(chmod(nobody.UserDir().c_str(), 0500), 0);
  r = nobody.Run({"-sign"});
  chmod(nobody.UserDir().c_str(), 0700);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Orvane: could not sign " + nobody.UserIni() + ": its signature file cannot be written"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out.find("signed"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(nobody.UserIni() + ".sig"));
  EXPECT_EQ(nobody.Run({}).status, 1);
}

TEST(Signatures, LoneSignaturesAreIgnored) {
  COrvaneTree tree;
  CUser root(tree, false);
  ASSERT_EQ(root.Run({"-sign"}).status, 0);
  WriteFileBytes(root.UserIni() + ".sig", std::string(64, 'x'));
  WriteFileBytes(root.AllIni() + ".sig", std::string(64, 'y'));
  EXPECT_TRUE(root.Starts());
}

TEST(Signatures, OrdinaryUserSignsOnlyOwnFileAndVerifiesRootsFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  COrvaneTree tree;
  CUser root(tree, false);
  CUser nobody(tree, true);
  ASSERT_EQ(root.Run({"-sign"}).status, 0);
  WriteFileBytes(root.AllIni(), kSample);
  ASSERT_EQ(root.Run({"-sign"}).status, 0);
  const std::string allSig = ReadFileBytes(root.AllIni() + ".sig");
  ASSERT_EQ(allSig.size(), 64u);

  // Saved by root, verified by another user.
  EXPECT_TRUE(nobody.Starts());

  // The user's own file: signed with the user's own key by "-sign", the
  // all-users signature untouched.
  WriteFileBytes(nobody.UserIni(), kSample);
  EXPECT_EQ(chown(nobody.UserIni().c_str(), getpwnam("nobody")->pw_uid, -1), 0);
  EXPECT_EQ(nobody.Run({}).status, 1);
  const CRun r = nobody.Run({"-sign"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Count(nobody.Log(), "Local ini-file exists. Signing it"), 1);
  EXPECT_EQ(Count(nobody.Log(), "Signing all-users file"), 0);
  EXPECT_EQ(ReadFileBytes(nobody.UserIni() + ".sig").size(), 64u);
  EXPECT_EQ(ReadFileBytes(root.AllIni() + ".sig"), allSig);
  EXPECT_EQ(Mode(nobody.UserDir() + "/" + kContainer + "/signature.key"), 0600);
  EXPECT_TRUE(nobody.Starts());

  // Root's per-user file copied into the user's directory does not pass.
  WriteFileBytes(root.UserIni(), kSample);
  ASSERT_EQ(root.Run({"-sign"}).status, 0);
  WriteFileBytes(nobody.UserIni() + ".sig", ReadFileBytes(root.UserIni() + ".sig"));
  EXPECT_EQ(nobody.Run({}).status, 1);
  ASSERT_EQ(nobody.Run({"-sign"}).status, 0);

  // A changed all-users file: the user cannot sign it and is told so.
  FlipByte(root.AllIni(), 20);
  CRun w = nobody.Run({});
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.err, Warning({nobody.AllIni()}, true, false) + "\n");
  EXPECT_NE(w.err.find("You are not running as administrator, so therefore you can't sign the global settings file."),
            std::string::npos);
  ASSERT_EQ(nobody.Run({"-sign"}).status, 0);
  EXPECT_EQ(ReadFileBytes(root.AllIni() + ".sig"), allSig);
  EXPECT_EQ(nobody.Run({}).status, 1);
  // Until root signs it again.
  ASSERT_EQ(root.Run({"-sign"}).status, 0);
  EXPECT_TRUE(nobody.Starts());

  // The machine private key is root's: the user can't read it and never got it.
  EXPECT_EQ(Count(nobody.Log(), "Failed to initialize CryptAPI"), 0);
  ExpectNoKeyLeaks(tree, root.Seen() + nobody.Seen());
}

}  // namespace
