// Runs the real program for end-to-end tests.
#include "tests/support/orvaneprocess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/allusersmutex.h"
#include "platform/textconv.h"

// Gives each test a private directory tree under /tmp and runs the program against it, by pointing
// HOME and the XDG variables of each child into that tree. Start records a pid in two lists:
// m_started holds children not yet reaped, which the destructor ends, while m_ever also keeps the
// reaped ones, so that lock files left behind can be recognized. What the program did is read from
// its log file, which the waiting functions poll until a text appears or the time is up.
extern char** environ;

namespace {

void RemoveTree(const std::string& path) {
  const std::string cmd = "rm -rf '" + path + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

}  // namespace

COrvaneTree::COrvaneTree() {
  char tmpl[] = "/tmp/orvane-e2e-XXXXXX";
  m_root = mkdtemp(tmpl) ? tmpl : "/tmp/orvane-e2e-failed";
  mkdir((m_root + "/config").c_str(), 0700);
  mkdir((m_root + "/etc").c_str(), 0755);
  mkdir((m_root + "/run").c_str(), 0700);
  mkdir((m_root + "/home").c_str(), 0700);
}

COrvaneTree::~COrvaneTree() {
  // Only pids not reaped yet are still ours to signal.
  for (pid_t pid : m_started) kill(pid, SIGTERM);
  // All children have had SIGTERM by now, so they shut down side by side while each is waited for
  // in turn.
  for (pid_t pid : m_started) EndChild(pid);
  RemoveLeftLocks();
  RemoveTree(m_root);
}

// waitpid gives 0 only while the child runs; once it is reaped here, or was reaped before (-1),
// the loop ends. SIGKILL cannot be caught, so the wait after it needs no limit.
void EndChild(pid_t pid, std::chrono::milliseconds grace) {
  kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Once reaped, a pid may be given to a foreign process, so it must leave m_started before the
// destructor sends its signals.
void COrvaneTree::Reaped(pid_t pid) { std::erase(m_started, pid); }

void COrvaneTree::RemoveLeftLocks() const {
  // An instance that was killed (by the test or above) could not remove
  // its all-users lock file: the one that still names it goes with it.
  const std::string name = CAllUsersMutex::LockFileName(AllUsersDir());
  for (const std::string& path :
       {CAllUsersMutex::RootLockPath(AllUsersDir()), "/run/lock/" + name, "/tmp/" + name}) {
    std::ifstream in(path);
    long stamp = 0;
    if (!(in >> stamp)) continue;
    // Only a file that names a pid started by this tree goes; the lock of another instance stays.
    if (std::find(m_ever.begin(), m_ever.end(), static_cast<pid_t>(stamp)) != m_ever.end()) unlink(path.c_str());
  }
}

std::string COrvaneTree::Program() { return std::string(ORVANE_BINARY_DIR) + "/bin/Orvane"; }

std::vector<std::string> COrvaneTree::Environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    if (!m_bKeepDisplay && (s.rfind("DISPLAY=", 0) == 0 || s.rfind("QT_QPA_PLATFORM=", 0) == 0)) continue;
    // The "=" belongs to the match, so "HOME=" does not drop a variable whose name merely begins
    // with HOME. The goto is needed because a continue would only advance this inner loop.
    for (const char* drop : {"WAYLAND_DISPLAY=", "XDG_CONFIG_HOME=", "XDG_CONFIG_DIRS=", "XDG_RUNTIME_DIR=", "HOME=",
                             "PATH="})
      if (s.rfind(drop, 0) == 0) goto skip;
    env.push_back(s);
  skip:;
  }
  env.push_back("XDG_CONFIG_HOME=" + m_root + "/config");
  env.push_back("XDG_CONFIG_DIRS=" + m_root + "/etc");
  env.push_back("XDG_RUNTIME_DIR=" + m_root + "/run");
  env.push_back("HOME=" + m_root + "/home");
  if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
  return env;
}

void COrvaneTree::RunAs(uid_t uid, gid_t gid) {
  m_uid = uid;
  m_gid = gid;
  const std::string ids = std::to_string(uid) + ":" + std::to_string(gid);
  // The order matters: the first chown takes in etc as well, and the second gives it back to root,
  // so that the program's user can read it but not write it.
  const std::string cmd = "chown -R " + ids + " '" + m_root + "' && chown -R 0:0 '" + m_root + "/etc'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

pid_t COrvaneTree::Start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argStore;
  if (m_uid != 0)  // setpriv execs the program: the pid stays the program's
    argStore = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid), "--regid=" + std::to_string(m_gid),
                "--clear-groups", "--"};
  argStore.push_back(Program());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore = Environment();
  for (const std::string& x : extraEnv) {
    // For "HOME=/x" the name is "HOME=", so the new value replaces the inherited entry instead of
    // standing beside it.
    const std::string name = x.substr(0, x.find('=') + 1);
    std::erase_if(envStore, [&name](const std::string& e) { return e.rfind(name, 0) == 0; });
    envStore.push_back(x);
  }
  // These arrays point into the strings of argStore and envStore, which must not change from here
  // until the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  m_started.push_back(pid);
  m_ever.push_back(pid);
  return pid;
}

// A pid that was already reaped elsewhere (ECHILD) counts as ended. After a time-out the child
// stays in m_started, for the destructor to end.
bool COrvaneTree::WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      Reaped(pid);
      return true;
    }
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Reaps the child if it has ended; asking again then gets -1 from waitpid, which is still "not
// running".
bool COrvaneTree::IsRunning(pid_t pid) {
  int status = 0;
  const pid_t r = waitpid(pid, &status, WNOHANG);
  if (r == pid) Reaped(pid);
  return r == 0;
}

// Returns the exit code, 128 when a signal ended the program, or -1 when it did not start or is
// still running at the limit.
int COrvaneTree::RunToEnd(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  const pid_t pid = Start(args);
  if (pid < 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      Reaped(pid);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> COrvaneTree::LogLines() const {
  std::vector<std::string> lines;
  // A log that passed its bound goes on in a new file: the older lines are
  // in "Orvane.log.1".
  for (const std::string& path : {LogPath() + ".1", LogPath()}) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string bytes = ss.str();
    // Each of the two files may begin with its own UTF-16 byte order mark, which would otherwise
    // stick to its first line.
    if (bytes.rfind("\xFF\xFE", 0) == 0) bytes.erase(0, 2);
    const std::string text = WideToUtf8(Utf16leToWide(bytes));
    size_t start = 0;
    // Only text closed by CRLF counts as a line, so one still being written is left out until a
    // later read.
    for (size_t crlf; (crlf = text.find("\r\n", start)) != std::string::npos; start = crlf + 2)
      lines.push_back(text.substr(start, crlf - start));
  }
  return lines;
}

int COrvaneTree::CountLog(const std::string& text, pid_t pid) const {
  // With the tabs around it, pid 12 does not match a line of pid 123.
  const std::string tag = "\t" + std::to_string(pid) + "\t";
  int n = 0;
  for (const auto& line : LogLines())
    if (line.find(text) != std::string::npos && (pid <= 0 || line.find(tag) != std::string::npos)) ++n;
  return n;
}

// Counts over the whole log, not from the call on: to wait for a second occurrence, pass count 2.
bool COrvaneTree::WaitForLog(const std::string& text, std::chrono::milliseconds limit, int count, pid_t pid) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (CountLog(text, pid) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

bool COrvaneTree::WaitForLogFast(const std::string& text, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  struct stat st{};
  // No file has size -1, so the first look reads the log even if it is empty; after that it is
  // read again only when its size changes, which keeps the short polling interval cheap.
  off_t seen = -1;
  while (std::chrono::steady_clock::now() < deadline) {
    if (stat(LogPath().c_str(), &st) == 0 && st.st_size != seen) {
      seen = st.st_size;
      if (CountLog(text) > 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
}

// Waits for the name to exist only; the content may still be on its way.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (access(path.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
