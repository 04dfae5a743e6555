// systemd translators and the Win32_Service provider (sd-bus).
#include "wmi/providers/provider_systemd.h"

#include <poll.h>
#include <systemd/sd-bus.h>

#include <QString>
#include <QSysInfo>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "log/activitylog.h"

#include "platform/textconv.h"
#include "platform/wakeup.h"
#include "platform/threadname.h"
#include "wmi/providers/provider_proc.h"

namespace {

const wchar_t kClass[] = L"Win32_Service";
constexpr char kDest[] = "org.freedesktop.systemd1";
constexpr char kManagerPath[] = "/org/freedesktop/systemd1";
constexpr char kManagerIface[] = "org.freedesktop.systemd1.Manager";
constexpr char kUnitIface[] = "org.freedesktop.systemd1.Unit";
constexpr char kServiceIface[] = "org.freedesktop.systemd1.Service";
constexpr const char* kUnitPathRoot = "/org/freedesktop/systemd1/unit";
constexpr std::string_view kServiceSuffix = ".service";

// A manager that does not answer within this long is taken as gone; the
// event thread must never hang on it.
constexpr uint64_t kCallTimeoutUsec = 5'000'000;
// The bus daemon refuses more pending replies per connection than its limit
// (128 on a stock system bus); detail requests stay well below it.
constexpr size_t kMaxInFlight = 64;
// How often the watcher tries again while the bus or systemd is away.
constexpr int kRetryMs = 3000;

std::wstring Wide(const std::string& s) { return Utf8ToWide(s); }

std::wstring HostName() {
  const std::string host = QSysInfo::machineHostName().toStdString();
  return Wide(host);
}

bool Same(const CUnitProperties& a, const CUnitProperties& b) {
  return a.description == b.description && a.loadState == b.loadState && a.activeState == b.activeState &&
         a.subState == b.subState && a.unitFileState == b.unitFileState;
}

// Reads the first ExecStart line's argv from a variant "a(sasbttttuii)".
int ReadExecStart(sd_bus_message* m, std::vector<std::string>& argv) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "a(sasbttttuii)");
  if (r <= 0) return r;
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sasbttttuii)");
  if (r < 0) return r;
  bool first = true;
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "sasbttttuii")) > 0) {
    const char* path = nullptr;
    char** strv = nullptr;
    if ((r = sd_bus_message_read(m, "s", &path)) < 0) return r;
    if ((r = sd_bus_message_read_strv(m, &strv)) < 0) return r;
    if (first && strv) {
      argv.clear();
      for (char** s = strv; *s; ++s) argv.emplace_back(*s);
      if (argv.empty() && path) argv.emplace_back(path);
    }
    if (strv) {
      for (char** s = strv; *s; ++s) free(*s);
      free(strv);
    }
    first = false;
    if ((r = sd_bus_message_skip(m, "bttttuii")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return sd_bus_message_exit_container(m);
}

// The Service interface's GetAll: the four properties used, the rest skipped.
bool ReadServiceProperties(sd_bus_message* m, CUnitProperties& unit) {
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return false;
  int r;
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0 || !key) return false;
    const char* contents = nullptr;
    char type = 0;
    if (sd_bus_message_peek_type(m, &type, &contents) < 0) return false;
    const std::string_view k(key);
    const std::string_view c(contents ? contents : "");
    if (k == "MainPID" && c == "u") r = sd_bus_message_read(m, "v", "u", &unit.mainPid);
    else if (k == "ExecMainStatus" && c == "i") r = sd_bus_message_read(m, "v", "i", &unit.execMainStatus);
    else if (k == "User" && c == "s") {
      const char* user = nullptr;
      r = sd_bus_message_read(m, "v", "s", &user);
      unit.user = user ? user : "";
    } else if (k == "ExecStart" && c == "a(sasbttttuii)") r = ReadExecStart(m, unit.execStart);
    else r = sd_bus_message_skip(m, "v");
    if (r < 0 || sd_bus_message_exit_container(m) < 0) return false;
  }
  return r >= 0 && sd_bus_message_exit_container(m) >= 0;
}

// One unit's outstanding detail requests.
struct CDetailRequest {
  CUnitProperties* unit = nullptr;
  int pending = 0;
  bool failed = false;
  size_t* inFlight = nullptr;
};

int OnServiceProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* req = static_cast<CDetailRequest*>(userdata);
  --req->pending;
  --*req->inFlight;
  if (sd_bus_message_is_method_error(m, nullptr) || !ReadServiceProperties(m, *req->unit)) req->failed = true;
  return 0;
}

int OnCanStop(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* req = static_cast<CDetailRequest*>(userdata);
  --req->pending;
  --*req->inFlight;
  int canStop = 0;
  if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "v", "b", &canStop) < 0)
    req->failed = true;
  else
    req->unit->canStop = canStop != 0;
  return 0;
}

}  // namespace

std::string UnitNameFromPath(std::string_view path) {
  // sd-bus decodes the label the way systemd encoded it; a path below a
  // unit's (".../unit/a/b") names no unit.
  const std::string text(path);
  char* name = nullptr;
  if (sd_bus_path_decode(text.c_str(), kUnitPathRoot, &name) <= 0 || !name) return {};
  std::string out(name);
  std::free(name);
  const size_t root = std::string_view(kUnitPathRoot).size() + 1;
  if (out.empty() || path.size() <= root || path.substr(root).find('/') != std::string_view::npos) return {};
  return out;
}

bool IsServiceUnitName(std::string_view name) {
  if (name.size() <= kServiceSuffix.size() || name.substr(name.size() - kServiceSuffix.size()) != kServiceSuffix)
    return false;
  return name[name.size() - kServiceSuffix.size() - 1] != '@';  // a template is no instance
}

std::wstring ServiceStateText(std::string_view a) {
  // A reloading service keeps running; WMI knows no such state.
  if (a == "active" || a == "reloading" || a == "refreshing") return L"Running";
  if (a == "inactive" || a == "failed" || a.empty()) return L"Stopped";
  if (a == "activating") return L"Start Pending";
  if (a == "deactivating") return L"Stop Pending";
  return L"Unknown";
}

std::wstring StartModeText(std::string_view s) {
  if (s == "enabled" || s == "enabled-runtime") return L"Auto";
  if (s == "disabled" || s == "masked" || s == "masked-runtime") return L"Disabled";
  return L"Manual";
}

bool ServiceFromUnitProperties(const CUnitProperties& unit, const std::wstring& systemName, CWmiObject& out,
                               const CUnitManager& manager) {
  if (!IsServiceUnitName(unit.name) || unit.loadState == "not-found") return false;
  const std::wstring name = Wide(unit.name.substr(0, unit.name.size() - kServiceSuffix.size()));
  const bool loaded = !unit.loadState.empty();
  // A unit that is not loaded has no description without loading it; its
  // name stands in for the display name.
  const std::wstring display = loaded ? Wide(unit.description) : name;
  const std::wstring state = ServiceStateText(unit.activeState);
  CWmiObject o(kClass);
  o.Put(L"AcceptPause", CWmiBool::Of(false));
  o.Put(L"AcceptStop", CWmiBool::Of(unit.canStop));
  o.Put(L"Caption", display);
  o.Put(L"CheckPoint", int32_t{0});
  o.Put(L"CreationClassName", L"Win32_Service");
  o.Put(L"Description", loaded ? Wide(unit.description) : std::wstring());
  o.Put(L"DesktopInteract", CWmiBool::Of(false));
  o.Put(L"DisplayName", display);
  o.Put(L"ErrorControl", L"Normal");
  o.Put(L"ExitCode", unit.execMainStatus);
  o.Put(L"InstallDate", CWmiValue::Null());
  o.Put(L"Name", name);
  o.Put(L"PathName", unit.execStart.empty() ? CWmiValue::Null() : CWmiValue(Wide(JoinArguments(unit.execStart))));
  o.Put(L"ProcessId", static_cast<int32_t>(unit.mainPid));
  o.Put(L"ServiceSpecificExitCode", unit.execMainStatus);
  o.Put(L"ServiceManager", manager.user ? kUserManagerText : kSystemManagerText);
  o.Put(L"ServiceType", L"Own Process");
  o.Put(L"Started", CWmiBool::Of(state == L"Running"));
  o.Put(L"StartMode", StartModeText(unit.unitFileState));
  const std::wstring owner = manager.user ? manager.userName : std::wstring(L"root");
  o.Put(L"StartName", unit.user.empty() ? owner : Wide(unit.user));
  o.Put(L"State", state);
  o.Put(L"Status", unit.activeState == "failed" ? L"Degraded" : L"OK");
  o.Put(L"SystemCreationClassName", L"Win32_ComputerSystem");
  o.Put(L"SystemName", systemName);
  o.Put(L"TagId", int32_t{0});
  o.Put(L"WaitHint", int32_t{0});
  out = std::move(o);
  return true;
}

// --- One manager's source --------------------------------------------------

namespace {

// The calling or watching connection to a manager's bus, or null.
sd_bus* OpenManagerBus(bool userBus) {
  sd_bus* bus = nullptr;
  if ((userBus ? sd_bus_open_user(&bus) : sd_bus_open_system(&bus)) < 0) return nullptr;
  sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  return bus;
}

}  // namespace

class CSystemdProvider::CSource {
 public:
  CSource(std::wstring systemName, CUnitManager manager)
      : m_systemName(std::move(systemName)), m_manager(std::move(manager)) {}
  ~CSource();

  // Appends this manager's instances; false when it cannot be read now
  // (then its last snapshot is appended) or was found absent.
  bool Enumerate(std::vector<CWmiObjectRef>& out);
  bool Reachable();
  void SetChangeSignal(std::function<void()> signal);
  int CallCount() const;

  // Called by the watcher: a unit (or, with an empty name, everything) may
  // have changed.
  void MarkChanged(const std::string& unitName, bool unitFiles);
  void MarkAllChanged();

 private:
  struct Cached {
    CUnitProperties unit;
    CWmiObjectRef object;
  };
  class CWatcher;

  // m_lock held.
  bool Present();
  bool EnsureBus();
  void DropBus();
  bool ReadUnits(std::vector<CWmiObjectRef>& out, bool watching);
  bool ListUnits(std::vector<CUnitProperties>& out, std::vector<std::string>& paths);
  bool ListUnitFiles(std::vector<std::pair<std::string, std::string>>& out);
  // False when the connection broke (and was dropped).
  bool FetchDetails(std::vector<CUnitProperties*>& units, const std::vector<std::string>& paths);
  bool HasManager();

  const std::wstring m_systemName;
  const CUnitManager m_manager;
  mutable std::mutex m_lock;  // everything below
  // A user manager is looked for once: absent then, it stays left out.
  enum class Presence { Unknown, Present, Absent } m_presence = Presence::Unknown;
  sd_bus* m_pBus = nullptr;  // the calling connection
  int m_nCalls = 0;
  std::unordered_map<std::string, Cached> m_cache;  // by unit name
  std::unordered_set<std::string> m_changed;        // named by a signal since the last snapshot
  std::vector<std::pair<std::string, std::string>> m_unitFiles;
  bool m_bUnitFilesKnown = false;
  std::vector<CWmiObjectRef> m_last;  // the last snapshot read
  std::mutex m_watchLock;  // m_pWatcher; taken before m_lock, never inside it
  std::unique_ptr<CWatcher> m_pWatcher;
};

// --- The watcher: a connection of its own that subscribed -------------------

class CSystemdProvider::CSource::CWatcher {
 public:
  CWatcher(CSource* owner, bool userBus, std::function<void()> signal)
      : m_pOwner(owner), m_bUserBus(userBus), m_signal(std::move(signal)) {
    m_thread = std::thread([this] { Run(); });
  }
  ~CWatcher() {
    m_bStop = true;
    m_wake.Ring();
    if (m_thread.joinable()) m_thread.join();
    Close();
  }
  void SetSignal(std::function<void()> signal) {
    std::lock_guard<std::mutex> g(m_signalLock);
    m_signal = std::move(signal);
  }

 private:
  static int OnPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<CWatcher*>(userdata);
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface) return 0;
    if (strcmp(iface, kUnitIface) != 0 && strcmp(iface, kServiceIface) != 0) return 0;
    const char* path = sd_bus_message_get_path(m);
    const std::string name = UnitNameFromPath(path ? path : "");
    if (!IsServiceUnitName(name)) return 0;
    self->m_pOwner->MarkChanged(name, false);
    self->m_bRaise = true;
    return 0;
  }
  static int OnUnitNewOrRemoved(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<CWatcher*>(userdata);
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0 || !name || !IsServiceUnitName(name)) return 0;
    self->m_pOwner->MarkChanged(name, false);
    self->m_bRaise = true;
    return 0;
  }
  static int OnOwnerChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
    // systemd restarted (or went): its subscription went with it.
    static_cast<CWatcher*>(userdata)->m_bReopen = true;
    return 0;
  }
  static int OnUnitFilesChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
    auto* self = static_cast<CWatcher*>(userdata);
    self->m_pOwner->MarkChanged({}, true);
    self->m_bRaise = true;
    return 0;
  }

  bool Open() {
    m_pBus = OpenManagerBus(m_bUserBus);
    if (!m_pBus) return false;
    const bool matched =
        sd_bus_add_match(m_pBus, nullptr,
                         "type='signal',sender='org.freedesktop.systemd1',interface='org.freedesktop.DBus.Properties',"
                         "member='PropertiesChanged',path_namespace='/org/freedesktop/systemd1/unit'",
                         OnPropertiesChanged, this) >= 0 &&
        sd_bus_match_signal(m_pBus, nullptr, kDest, kManagerPath, kManagerIface, "UnitNew", OnUnitNewOrRemoved,
                            this) >= 0 &&
        sd_bus_match_signal(m_pBus, nullptr, kDest, kManagerPath, kManagerIface, "UnitRemoved",
                            OnUnitNewOrRemoved, this) >= 0 &&
        sd_bus_match_signal(m_pBus, nullptr, kDest, kManagerPath, kManagerIface, "UnitFilesChanged",
                            OnUnitFilesChanged, this) >= 0 &&
        sd_bus_match_signal(m_pBus, nullptr, kDest, kManagerPath, kManagerIface, "Reloading", OnUnitFilesChanged,
                            this) >= 0 &&
        sd_bus_add_match(m_pBus, nullptr,
                         "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                         "member='NameOwnerChanged',arg0='org.freedesktop.systemd1'",
                         OnOwnerChanged, this) >= 0;
    // systemd sends unit signals only to connections that subscribed.
    sd_bus_error err = SD_BUS_ERROR_NULL;
    const bool subscribed =
        matched && sd_bus_call_method(m_pBus, kDest, kManagerPath, kManagerIface, "Subscribe", &err, nullptr, "") >= 0;
    sd_bus_error_free(&err);
    if (!subscribed) Close();
    return subscribed;
  }
  void Close() {
    if (m_pBus) sd_bus_flush_close_unref(m_pBus);
    m_pBus = nullptr;
  }
  void Raise() {
    std::function<void()> signal;
    {
      std::lock_guard<std::mutex> g(m_signalLock);
      signal = m_signal;
    }
    if (signal) signal();
  }

  void Run() {
    SetCurrentThreadName("systemd-watch");
    bool first = true;
    std::vector<char> ready;
    while (!m_bStop) {
      if (!m_pBus) {
        const bool opened = Open();
        // What changed while the bus was away is found by comparing now,
        // with every unit read afresh. (The first connection needs none:
        // the subscription's baseline is being taken.)
        if (opened && !first) {
          m_pOwner->MarkAllChanged();
          Raise();
        }
        first = false;
        if (!opened) {
          PollReadable({m_wake.Fd()}, kRetryMs, ready);
          m_wake.Drain();
          continue;
        }
      }
      const int r = sd_bus_process(m_pBus, nullptr);
      if (r < 0) {
        Close();  // the bus went away: retry
        continue;
      }
      if (m_bReopen.exchange(false)) {
        Close();
        continue;
      }
      if (r > 0) continue;
      if (m_bRaise.exchange(false)) Raise();
      // sd-bus says what to wait for: output it still has to write, and the
      // deadline of a call or of the authentication under way.
      const int events = sd_bus_get_events(m_pBus);
      uint64_t deadline = UINT64_MAX;
      if (events < 0 || sd_bus_get_timeout(m_pBus, &deadline) < 0) {
        Close();
        continue;
      }
      const std::vector<CPollRequest> fds{{sd_bus_get_fd(m_pBus), static_cast<short>(events)},
                                          {m_wake.Fd(), POLLIN}};
      if (PollEvents(fds, MillisecondsUntilMonotonicUsec(deadline), ready) < 0) continue;
      m_wake.Drain();
    }
  }

  CSource* m_pOwner;
  const bool m_bUserBus;
  std::mutex m_signalLock;  // m_signal
  std::function<void()> m_signal;
  // The watcher thread only, after construction:
  sd_bus* m_pBus = nullptr;
  std::atomic<bool> m_bRaise{false};
  std::atomic<bool> m_bReopen{false};
  std::atomic<bool> m_bStop{false};
  CWakeup m_wake;
  std::thread m_thread;
};

CSystemdProvider::CSource::~CSource() {
  {
    std::lock_guard<std::mutex> g(m_watchLock);
    m_pWatcher.reset();
  }
  std::lock_guard<std::mutex> g(m_lock);
  DropBus();
}

int CSystemdProvider::CSource::CallCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nCalls;
}

bool CSystemdProvider::CSource::EnsureBus() {
  if (!m_pBus) m_pBus = OpenManagerBus(m_manager.user);
  return m_pBus != nullptr;
}

void CSystemdProvider::CSource::DropBus() {
  if (m_pBus) sd_bus_flush_close_unref(m_pBus);
  m_pBus = nullptr;
}

bool CSystemdProvider::CSource::Reachable() {
  std::lock_guard<std::mutex> g(m_lock);
  return Present() && HasManager();
}

bool CSystemdProvider::CSource::Present() {
  if (m_presence == Presence::Unknown) {
    // The system manager is always looked for; a user manager only where
    // there is one when the instance first asks.
    m_presence = !m_manager.user || HasManager() ? Presence::Present : Presence::Absent;
    if (m_presence == Presence::Absent) {
      DropBus();
      LogInfo(L"No user service manager found (no user bus, or no systemd on it). Service triggers watch the "
              L"system's services only.");
    }
  }
  return m_presence == Presence::Present;
}

bool CSystemdProvider::CSource::HasManager() {
  if (!EnsureBus()) return false;
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  int has = 0;
  ++m_nCalls;
  const int r = sd_bus_call_method(m_pBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "NameHasOwner", &err, &reply, "s", kDest);
  if (r >= 0) sd_bus_message_read(reply, "b", &has);
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  if (r < 0) DropBus();
  return has != 0;
}

bool CSystemdProvider::CSource::ListUnits(std::vector<CUnitProperties>& out, std::vector<std::string>& paths) {
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  ++m_nCalls;
  int r = sd_bus_call_method(m_pBus, kDest, kManagerPath, kManagerIface, "ListUnits", &err, &reply, "");
  sd_bus_error_free(&err);
  if (r < 0) return false;
  r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
  const char *id, *desc, *load, *active, *sub, *following, *path, *jobType, *jobPath;
  uint32_t jobId = 0;
  while (r >= 0 && (r = sd_bus_message_read(reply, "(ssssssouso)", &id, &desc, &load, &active, &sub, &following,
                                            &path, &jobId, &jobType, &jobPath)) > 0) {
    if (!IsServiceUnitName(id) || strcmp(load, "not-found") == 0) continue;
    CUnitProperties u;
    u.name = id;
    u.description = desc;
    u.loadState = load;
    u.activeState = active;
    u.subState = sub;
    out.push_back(std::move(u));
    paths.emplace_back(path);
  }
  sd_bus_message_unref(reply);
  return r >= 0;
}

bool CSystemdProvider::CSource::ListUnitFiles(std::vector<std::pair<std::string, std::string>>& out) {
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  ++m_nCalls;
  int r = sd_bus_call_method(m_pBus, kDest, kManagerPath, kManagerIface, "ListUnitFiles", &err, &reply, "");
  sd_bus_error_free(&err);
  if (r < 0) return false;
  out.clear();
  r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ss)");
  const char *path, *state;
  while (r >= 0 && (r = sd_bus_message_read(reply, "(ss)", &path, &state)) > 0) {
    const char* slash = strrchr(path, '/');
    out.emplace_back(slash ? slash + 1 : path, state);
  }
  sd_bus_message_unref(reply);
  return r >= 0;
}

bool CSystemdProvider::CSource::FetchDetails(std::vector<CUnitProperties*>& units, const std::vector<std::string>& paths) {
  std::vector<CDetailRequest> requests(units.size());
  size_t inFlight = 0;
  size_t next = 0;
  bool broken = false;
  auto done = [&] { return next == units.size() && inFlight == 0; };
  while (!broken && !done()) {
    // Keep a window of requests outstanding: their round trips overlap.
    while (next < units.size() && inFlight + 2 <= kMaxInFlight) {
      CDetailRequest& q = requests[next];
      q.unit = units[next];
      q.inFlight = &inFlight;
      const char* path = paths[next].c_str();
      ++next;
      m_nCalls += 2;
      if (sd_bus_call_method_async(m_pBus, nullptr, kDest, path, "org.freedesktop.DBus.Properties", "GetAll",
                                   OnServiceProperties, &q, "s", kServiceIface) >= 0) {
        ++q.pending;
        ++inFlight;
      } else {
        q.failed = true;
      }
      if (sd_bus_call_method_async(m_pBus, nullptr, kDest, path, "org.freedesktop.DBus.Properties", "Get",
                                   OnCanStop, &q, "ss", kUnitIface, "CanStop") >= 0) {
        ++q.pending;
        ++inFlight;
      } else {
        q.failed = true;
      }
    }
    const int r = sd_bus_process(m_pBus, nullptr);
    if (r < 0) broken = true;
    else if (r == 0 && !done() && sd_bus_wait(m_pBus, UINT64_MAX) < 0) broken = true;
  }
  if (broken) {
    // Replies still owed point into `requests`: the connection goes with them.
    DropBus();
    for (CDetailRequest& q : requests) q.failed = true;
  }
  for (size_t i = 0; i < units.size(); ++i) units[i]->haveDetails = !requests[i].failed && requests[i].unit;
  return !broken;
}

bool CSystemdProvider::CSource::Enumerate(std::vector<CWmiObjectRef>& out) {
  bool watching = false;
  {
    std::lock_guard<std::mutex> g(m_watchLock);
    watching = m_pWatcher != nullptr;
  }
  std::lock_guard<std::mutex> g(m_lock);
  if (!Present()) return false;
  std::vector<CWmiObjectRef> now;
  if (!ReadUnits(now, watching)) {
    out.insert(out.end(), m_last.begin(), m_last.end());
    return false;
  }
  out.insert(out.end(), now.begin(), now.end());
  m_last = std::move(now);
  return true;
}

bool CSystemdProvider::CSource::ReadUnits(std::vector<CWmiObjectRef>& out, bool watching) {
  if (!EnsureBus()) return false;
  std::vector<CUnitProperties> loaded;
  std::vector<std::string> paths;
  if (!ListUnits(loaded, paths)) {
    DropBus();  // reconnects at the next call: the bus may have restarted
    return false;
  }
  // Unit files change rarely and listing them makes systemd read its
  // directories, so with a watcher to say when they changed they are listed
  // once; without one, every time.
  if (!m_bUnitFilesKnown || !watching) {
    if (ListUnitFiles(m_unitFiles)) m_bUnitFilesKnown = watching;
    else m_unitFiles.clear();
  }
  std::unordered_map<std::string, const std::string*> fileState;
  fileState.reserve(m_unitFiles.size());
  for (const auto& f : m_unitFiles) fileState.emplace(f.first, &f.second);

  std::vector<CUnitProperties*> fetch;
  std::vector<std::string> fetchPaths;
  std::unordered_set<std::string> seen;
  std::vector<Cached*> order;
  order.reserve(loaded.size() + m_unitFiles.size());
  for (size_t i = 0; i < loaded.size(); ++i) {
    CUnitProperties& u = loaded[i];
    if (!seen.insert(u.name).second) continue;
    if (auto f = fileState.find(u.name); f != fileState.end()) u.unitFileState = *f->second;
    Cached& c = m_cache[u.name];
    const bool stale = !c.object || !c.unit.haveDetails || !Same(c.unit, u) || m_changed.count(u.name);
    if (stale) {
      c.unit = std::move(u);
      c.object.reset();
      fetch.push_back(&c.unit);
      fetchPaths.push_back(paths[i]);
    }
    order.push_back(&c);
  }
  // A unit that went away between the calls keeps no details; a connection
  // lost in the middle makes the whole snapshot unreadable.
  if (!fetch.empty() && !FetchDetails(fetch, fetchPaths)) return false;
  for (const auto& [name, state] : m_unitFiles) {
    if (!IsServiceUnitName(name) || state == "alias" || !seen.insert(name).second) continue;
    CUnitProperties u;
    u.name = name;
    u.activeState = "inactive";
    u.unitFileState = state;
    u.haveDetails = true;  // there are none to fetch
    Cached& c = m_cache[name];
    if (!c.object || !c.unit.loadState.empty() || !Same(c.unit, u)) {
      c.unit = std::move(u);
      c.object.reset();
    }
    order.push_back(&c);
  }
  m_changed.clear();

  out.clear();
  out.reserve(order.size());
  for (Cached* c : order) {
    if (!c->object) {
      auto o = std::make_shared<CWmiObject>();
      if (!ServiceFromUnitProperties(c->unit, m_systemName, *o, m_manager)) continue;
      c->object = std::move(o);
    }
    out.push_back(c->object);
  }
  std::erase_if(m_cache, [&](const auto& entry) { return !seen.count(entry.first); });
  return true;
}

void CSystemdProvider::CSource::MarkChanged(const std::string& unitName, bool unitFiles) {
  std::lock_guard<std::mutex> g(m_lock);
  if (!unitName.empty()) m_changed.insert(unitName);
  if (unitFiles) m_bUnitFilesKnown = false;
}

void CSystemdProvider::CSource::MarkAllChanged() {
  std::lock_guard<std::mutex> g(m_lock);
  m_bUnitFilesKnown = false;
  for (auto& entry : m_cache) entry.second.unit.haveDetails = false;
}

void CSystemdProvider::CSource::SetChangeSignal(std::function<void()> signal) {
  const bool clear = !signal;
  if (!clear) {
    std::lock_guard<std::mutex> g(m_lock);
    if (!Present()) return;  // no watcher retrying for a manager that is not there
  }
  std::unique_ptr<CWatcher> gone;
  {
    std::lock_guard<std::mutex> g(m_watchLock);
    if (clear) {
      gone = std::move(m_pWatcher);
    } else if (m_pWatcher) {
      m_pWatcher->SetSignal(std::move(signal));
    } else {
      m_pWatcher = std::make_unique<CWatcher>(this, m_manager.user, std::move(signal));
    }
  }
  // Joined outside the lock: the watcher may be marking a change.
  gone.reset();
  if (clear) {
    std::lock_guard<std::mutex> g(m_lock);
    m_bUnitFilesKnown = false;
  }
}

// --- The provider ----------------------------------------------------------

CSystemdProvider::CSystemdProvider() {
  m_sources.push_back(std::make_unique<CSource>(HostName(), CUnitManager{}));
}

CSystemdProvider::CSystemdProvider(std::wstring userName) : CSystemdProvider() {
  m_sources.push_back(std::make_unique<CSource>(HostName(), CUnitManager{true, std::move(userName)}));
}

CSystemdProvider::~CSystemdProvider() = default;

std::vector<CWmiClassInfo> CSystemdProvider::Classes() const {
  return {CWmiClassInfo{kClass, {L"Name", L"ServiceManager"}}};
}

int CSystemdProvider::CallCount() const {
  int n = 0;
  for (const auto& s : m_sources) n += s->CallCount();
  return n;
}

bool CSystemdProvider::Reachable(const std::wstring&) {
  bool any = false;
  for (const auto& s : m_sources) any = s->Reachable() || any;
  return any;
}

bool CSystemdProvider::Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) {
  if (!WmiNameEquals(className, kClass)) return false;
  // One manager that cannot be read does not hide the other's changes; with
  // none readable the layer keeps what it had.
  out.clear();
  bool any = false;
  for (const auto& s : m_sources) any = s->Enumerate(out) || any;
  return any;
}

void CSystemdProvider::SetChangeSignal(std::function<void()> signal) {
  for (const auto& s : m_sources) s->SetChangeSignal(signal);
}
