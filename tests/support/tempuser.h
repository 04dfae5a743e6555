// Test support: an ordinary user of the test's own, made with useradd under
// a unique name and removed (with its home) when the object goes. Tests run
// as root; a test that cannot make the user skips.
#pragma once

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

class CTempUser {
 public:
  CTempUser() {
    static std::atomic<int> counter{0};
    m_name = "orvt" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    m_home = "/tmp/" + m_name + ".home";
    if (geteuid() != 0) return;
    // Another test may hold the lock on /etc/passwd for a moment.
    int rc = -1;
    for (int attempt = 0; attempt < 50 && rc != 0; ++attempt) {
      if (attempt) usleep(100000);
      rc = Run({"/usr/sbin/useradd", "--create-home", "--home-dir", m_home, "--user-group", "--shell", "/bin/sh",
                m_name});
      if (rc == 9) break;  // the name exists: not ours to take
    }
    if (rc != 0) return;
    if (const passwd* pw = getpwnam(m_name.c_str())) {
      m_uid = pw->pw_uid;
      m_gid = pw->pw_gid;
      m_bOk = true;
    }
  }
  ~CTempUser() {
    for (int attempt = 0; m_bOk && attempt < 50; ++attempt) {
      if (Run({"/usr/sbin/userdel", "--remove", m_name}) == 0) break;
      usleep(100000);
    }
  }
  CTempUser(const CTempUser&) = delete;
  CTempUser& operator=(const CTempUser&) = delete;

  bool Ok() const { return m_bOk; }
  const std::string& Name() const { return m_name; }
  const std::string& Home() const { return m_home; }
  uid_t Uid() const { return m_uid; }
  gid_t Gid() const { return m_gid; }
  // argv run as this user (setpriv, no login, the caller's environment);
  // the exit code, or -1.
  int RunAs(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"/usr/bin/setpriv", "--reuid=" + std::to_string(m_uid),
                                     "--regid=" + std::to_string(m_gid), "--init-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return Run(full);
  }

  static int Run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    std::vector<std::string> store = argv;
    for (auto& a : store) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  std::string m_name, m_home;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  bool m_bOk = false;
};
