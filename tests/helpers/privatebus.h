// CPrivateBus: a dbus-daemon of the test's own, with python3-dbusmock
// services on it, for tests that talk to system services. Both the session
// and the system bus variables point at it while it lives, so code that picks
// either bus reaches the mocks; or only one of them, for a test with a system
// bus and a user bus of their own. Link PkgConfig::SYSTEMD (the readiness
// test asks the bus whether a name has an owner).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

class CPrivateBus {
 public:
  // Which bus variables point at this bus.
  enum class Role { Both, System, Session };

  explicit CPrivateBus(Role role = Role::Both) : m_role(role) {
    char tmpl[] = "/tmp/orvane-bus-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    m_dir = tmpl;
    chmod(m_dir.c_str(), 0755);  // an instance running as another user connects too
    const std::string socket = m_dir + "/bus";
    m_address = "unix:path=" + socket;
    const std::string conf = m_dir + "/bus.conf";
    FILE* f = fopen(conf.c_str(), "w");
    if (!f) return;
    fprintf(f,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>%s</listen>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/><allow user=\"*\"/></policy></busconfig>\n",
            m_address.c_str());
    fclose(f);
    StartDaemon();
    if (m_role != Role::System) setenv("DBUS_SESSION_BUS_ADDRESS", m_address.c_str(), 1);
    if (m_role != Role::Session) setenv("DBUS_SYSTEM_BUS_ADDRESS", m_address.c_str(), 1);
  }

  ~CPrivateBus() {
    for (auto it = m_children.rbegin(); it != m_children.rend(); ++it) Stop(*it);
    Stop(m_daemon);
    if (m_role != Role::System) unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (m_role != Role::Session) unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!m_dir.empty()) {
      const std::string cmd = "rm -rf '" + m_dir + "'";
      [[maybe_unused]] int r = system(cmd.c_str());
    }
  }

  CPrivateBus(const CPrivateBus&) = delete;
  CPrivateBus& operator=(const CPrivateBus&) = delete;

  bool Ok() const { return m_daemon > 0 && Ready(); }

  // Kills the bus daemon outright (the mocks lose their bus), and starts a
  // new one at the same address.
  void KillDaemon() {
    if (m_daemon > 0) kill(m_daemon, SIGKILL);
    Stop(m_daemon);
    m_daemon = -1;
    unlink((m_dir + "/bus").c_str());
  }
  bool StartDaemon() {
    if (m_dir.empty() || m_daemon > 0) return false;
    m_daemon = Spawn({"dbus-daemon", "--nofork", "--config-file=" + m_dir + "/bus.conf"});
    for (int i = 0; i < 5000 && !Ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Ready();
  }
  const std::string& Address() const { return m_address; }
  Role BusRole() const { return m_role; }
  const std::string& Dir() const { return m_dir; }

  // Starts `/usr/bin/python3 -m dbusmock` with these arguments (for example
  // "--template", path) and waits until busName has an owner. The mock's
  // call log goes to logPath when one is given.
  bool StartMock(const std::string& busName, std::vector<std::string> args, const std::string& logPath = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock"};
    if (!logPath.empty()) {
      argv.push_back("-l");
      argv.push_back(logPath);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = Spawn(argv);
    if (pid <= 0) return false;
    m_children.push_back(pid);
    for (int i = 0; i < 2500; ++i) {
      if (HasOwner(busName)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    return false;
  }

  bool HasOwner(const std::string& name) const {
    sd_bus* bus = Connect();
    if (!bus) return false;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int has = 0;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "NameHasOwner", &err, &reply, "s", name.c_str()) >= 0)
      sd_bus_message_read(reply, "b", &has);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_flush_close_unref(bus);
    return has != 0;
  }

  // A client connection to the private bus (caller unrefs), or null.
  sd_bus* Connect() const {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, m_address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
      sd_bus_unref(bus);
      return nullptr;
    }
    return bus;
  }

 private:
  bool Ready() const {
    struct stat st{};
    return !m_dir.empty() && stat((m_dir + "/bus").c_str(), &st) == 0;
  }

  static pid_t Spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      const int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }

  static void Stop(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
  }

  Role m_role = Role::Both;
  std::string m_dir;
  std::string m_address;
  pid_t m_daemon = -1;
  std::vector<pid_t> m_children;
};
