// CHostRun: the service host run as systemd would run it, in a temporary
// directory of its own: a copy of OrvaneSvc with an `Orvane` beside it
// (the fake_orvane helper, or a link to the real program), NOTIFY_SOCKET
// bound by the test as a datagram socket, standard error kept in a file.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

// One "start" line of fake_orvane.
struct CFakeStart {
  pid_t pid = 0;
  long long ns = 0;  // CLOCK_MONOTONIC
  std::string fields;  // "exe=... cwd=... ..."
  std::string Field(const std::string& key) const {
    const std::string tag = " " + key + "=";
    const std::string s = " " + fields;
    const size_t at = s.find(tag);
    if (at == std::string::npos) return "<none>";
    const size_t from = at + tag.size();
    return s.substr(from, s.find(' ', from) - from);
  }
};

inline long long MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

class CHostRun {
 public:
  // orvane: the program to put beside the host as "Orvane"; copied unless
  // link is true.
  CHostRun(const std::string& orvane, bool link) {
    char tmpl[] = "/tmp/orvane-svc-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_dir = tmpl;
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::copy_file(std::string(ORVANE_BINARY_DIR) + "/bin/OrvaneSvc", Host(), ec);
    if (link) fs::create_symlink(orvane, m_dir + "/Orvane", ec);
    else fs::copy_file(orvane, m_dir + "/Orvane", ec);
    mkdir(WorkDir().c_str(), 0755);
    m_notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s/notify", m_dir.c_str());
    if (bind(m_notify, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(m_notify);
      m_notify = -1;
    }
  }

  ~CHostRun() {
    if (m_pid > 0) {
      kill(-m_pid, SIGKILL);
      waitpid(m_pid, nullptr, 0);
    }
    if (m_notify >= 0) close(m_notify);
    if (!m_dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(m_dir, ec);
    }
  }

  CHostRun(const CHostRun&) = delete;
  CHostRun& operator=(const CHostRun&) = delete;

  bool Ok() const { return m_notify >= 0 && access(Host().c_str(), X_OK) == 0; }
  std::string Dir() const { return m_dir; }
  std::string Host() const { return m_dir + "/OrvaneSvc"; }
  // The host's working directory, apart from its own.
  std::string WorkDir() const { return m_dir + "/work"; }
  std::string FakeLog() const { return m_dir + "/orvane.log"; }
  pid_t Pid() const { return m_pid; }

  // Starts the host with these arguments; env: "NAME=value" entries over
  // ours (NOTIFY_SOCKET and FAKE_ORVANE_LOG are set unless withNotify is
  // false, which leaves NOTIFY_SOCKET out).
  bool Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {},
             bool withNotify = true, const std::vector<std::string>* baseEnv = nullptr) {
    std::vector<std::string> envStore;
    if (baseEnv) envStore = *baseEnv;
    else
      for (char** e = environ; *e; ++e) envStore.emplace_back(*e);
    std::vector<std::string> over = env;
    over.push_back("FAKE_ORVANE_LOG=" + FakeLog());
    over.push_back(withNotify ? "NOTIFY_SOCKET=" + m_dir + "/notify" : "NOTIFY_SOCKET=");
    for (const std::string& x : over) {
      const std::string name = x.substr(0, x.find('=') + 1);
      std::erase_if(envStore, [&name](const std::string& e) { return e.rfind(name, 0) == 0; });
      if (!(x == "NOTIFY_SOCKET=")) envStore.push_back(x);
    }
    std::vector<std::string> argStore{Host()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string err = m_dir + "/host.err";
    const std::string work = WorkDir();
    m_pid = fork();
    if (m_pid == 0) {
      setpgid(0, 0);
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      if (chdir(work.c_str()) != 0) _exit(126);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return m_pid > 0;
  }

  // The next notification datagram, or "" after the limit.
  std::string NextNotify(std::chrono::milliseconds limit) {
    pollfd p{m_notify, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) != 1) return "";
    char buf[4096];
    const ssize_t n = recv(m_notify, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : "";
  }

  // Reads notifications until one contains `text`; false after the limit.
  bool WaitNotify(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      const std::string msg = NextNotify(left);
      m_notified.push_back(msg);
      if (msg.find(text) != std::string::npos) return true;
    }
  }
  const std::vector<std::string>& Notified() const { return m_notified; }

  // The host's exit status (-1 on time-out, 1000+signal when killed).
  int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::string Stderr() const { return ReadFile(m_dir + "/host.err"); }
  std::string FakeLogText() const { return ReadFile(FakeLog()); }

  std::vector<CFakeStart> Starts() const {
    std::vector<CFakeStart> out;
    std::istringstream in(FakeLogText());
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("start ", 0) != 0) continue;
      CFakeStart s;
      std::istringstream fields(line.substr(6));
      fields >> s.pid >> s.ns;
      std::getline(fields >> std::ws, s.fields);
      out.push_back(s);
    }
    return out;
  }

  bool WaitStarts(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return WaitFor([&] { return Starts().size() >= count; }, limit);
  }
  bool WaitFakeLog(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return WaitFor([&] { return FakeLogText().find(text) != std::string::npos; }, limit);
  }
  bool WaitStderr(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return WaitFor([&] { return Stderr().find(text) != std::string::npos; }, limit);
  }

  // What the host holds open: its descriptors' targets ("anon_inode:[pidfd]",
  // "pipe:[...]", paths), sorted. Sockets are left out: sd_notify opens one
  // for each message and may not have closed it yet when the message is here.
  std::vector<std::string> HostDescriptors() const {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(m_pid) + "/fd";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char buf[PATH_MAX];
        const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
        const std::string target = n > 0 ? std::string(buf, size_t(n)) : "?";
        if (target.rfind("socket:", 0) != 0) out.push_back(target);
      }
      closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The host's children as "pid:state" ("Z" for an unreaped one).
  std::vector<std::string> HostChildren() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile("/proc/" + std::to_string(m_pid) + "/task/" + std::to_string(m_pid) + "/children"));
    pid_t child;
    while (in >> child) {
      const std::string stat = ReadFile("/proc/" + std::to_string(child) + "/stat");
      const size_t paren = stat.rfind(')');
      out.push_back(std::to_string(child) + ":" + (paren != std::string::npos ? stat.substr(paren + 2, 1) : "?"));
    }
    return out;
  }

  template <typename F>
  static bool WaitFor(F done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  static std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  std::string m_dir;
  int m_notify = -1;
  pid_t m_pid = -1;
  std::vector<std::string> m_notified;
};
