// The Win32_Service provider's sources: one per manager, each with the
// connection its snapshots call on and a watcher (provider_systemd_watcher.h)
// that holds a subscribed connection of its own while a signal is wanted.
#include "wmi/providers/provider_systemd.h"

#include <systemd/sd-bus.h>

#include <QString>
#include <QSysInfo>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "log/activitylog.h"
#include "platform/textconv.h"
#include "wmi/providers/provider_systemd_watcher.h"

namespace {

// The bus daemon refuses more pending replies per connection than its limit
// (128 on a stock system bus); detail requests stay well below it.
constexpr size_t kMaxInFlight = 64;

std::wstring Wide(const std::string& s) { return Utf8ToWide(s); }

std::wstring HostName() {
  const std::string host = QSysInfo::machineHostName().toStdString();
  return Wide(host);
}

bool Same(const CUnitProperties& a, const CUnitProperties& b) {
  // Compares just what the two list calls deliver. Process id, exit status, user and command line
  // are not among it, so a restart that ends in the same state is noticed through the watcher's
  // mark.
  return a.description == b.description && a.loadState == b.loadState && a.activeState == b.activeState &&
         a.subState == b.subState && a.unitFileState == b.unitFileState;
}

// One unit's outstanding detail requests.
struct CDetailRequest {
  CUnitProperties* unit = nullptr;
  int pending = 0;
  bool failed = false;
  // The counter shared by all requests of one FetchDetails call; each reply lowers it and so makes
  // room for the next request.
  size_t* inFlight = nullptr;
};

int OnServiceProperties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* req = static_cast<CDetailRequest*>(userdata);
  // The counts go down before the reply is looked at: an error or a timeout is an answer too, and
  // an uncounted one would keep FetchDetails waiting for good.
  --req->pending;
  --*req->inFlight;
  if (sd_bus_message_is_method_error(m, nullptr) || !ReadServiceProperties(m, *req->unit)) req->failed = true;
  return 0;
}

// CanStop belongs to the Unit interface, so the GetAll on the Service interface does not deliver
// it and it needs a request of its own.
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

// --- One manager's source --------------------------------------------------

class CSystemdProvider::CSource {
 public:
  CSource(std::wstring systemName, CUnitManager manager);
  ~CSource();

  // Appends this manager's instances; false when it cannot be read now
  // (then its last snapshot is appended) or was found absent.
  bool Enumerate(std::vector<CWmiObjectRef>& out);
  bool Reachable();
  // Whether its watcher's thread ended on its own (the provider is then
  // unreachable until the signal is cleared).
  bool WatcherEnded() const;
  void SetChangeSignal(std::function<void()> signal);
  // From inside the signal: the watcher ends without being waited for.
  void StopSoon();
  bool OnWatcherThread() const { return m_watcher.OnWatcherThread(); }
  void BreakPollForTests();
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

  // m_lock held.
  bool Present();
  bool EnsureBus();
  void DropBus();
  bool ReadUnits(std::vector<CWmiObjectRef>& out, bool watching);
  // A Manager method without arguments: its reply, null on failure.
  sd_bus_message* CallManager(const char* method);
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
  // Started and stopped outside m_lock: the watcher marks changes under it.
  CSystemdWatcher m_watcher;
};

CSystemdProvider::CSource::CSource(std::wstring systemName, CUnitManager manager)
    : m_systemName(std::move(systemName)),
      m_manager(std::move(manager)),
      m_watcher(m_manager.user, CSystemdWatcher::CListener{
                                    [this](const std::string& unit, bool files) { MarkChanged(unit, files); },
                                    [this] { MarkAllChanged(); }}) {}

CSystemdProvider::CSource::~CSource() {
  m_watcher.SetChangeSignal({});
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
                                   "NameHasOwner", &err, &reply, "s", kSystemdDest);
  if (r >= 0) sd_bus_message_read(reply, "b", &has);
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  if (r < 0) DropBus();
  return has != 0;
}

sd_bus_message* CSystemdProvider::CSource::CallManager(const char* method) {
  sd_bus_message* reply = nullptr;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  ++m_nCalls;
  const int r = sd_bus_call_method(m_pBus, kSystemdDest, kSystemdManagerPath, kSystemdManagerIface, method, &err, &reply, "");
  sd_bus_error_free(&err);
  return r < 0 ? nullptr : reply;
}

bool CSystemdProvider::CSource::ListUnits(std::vector<CUnitProperties>& out, std::vector<std::string>& paths) {
  sd_bus_message* reply = CallManager("ListUnits");
  const bool ok = reply && ReadListUnitsReply(reply, out, paths);
  sd_bus_message_unref(reply);
  return ok;
}

bool CSystemdProvider::CSource::ListUnitFiles(std::vector<std::pair<std::string, std::string>>& out) {
  sd_bus_message* reply = CallManager("ListUnitFiles");
  const bool ok = reply && ReadListUnitFilesReply(reply, out);
  sd_bus_message_unref(reply);
  return ok;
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
      if (sd_bus_call_method_async(m_pBus, nullptr, kSystemdDest, path, "org.freedesktop.DBus.Properties", "GetAll",
                                   OnServiceProperties, &q, "s", kSystemdServiceIface) >= 0) {
        ++q.pending;
        ++inFlight;
      } else {
        q.failed = true;
      }
      if (sd_bus_call_method_async(m_pBus, nullptr, kSystemdDest, path, "org.freedesktop.DBus.Properties", "Get",
                                   OnCanStop, &q, "ss", kSystemdUnitIface, "CanStop") >= 0) {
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
  const bool watching = m_watcher.Running();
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
  if (signal) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (!Present()) return;  // no watcher retrying for a manager that is not there
    }
    m_watcher.SetChangeSignal(std::move(signal));
    return;
  }
  m_watcher.SetChangeSignal({});
  std::lock_guard<std::mutex> g(m_lock);
  m_bUnitFilesKnown = false;
}

void CSystemdProvider::CSource::StopSoon() {
  m_watcher.StopSoon();
  std::lock_guard<std::mutex> g(m_lock);
  m_bUnitFilesKnown = false;
}

bool CSystemdProvider::CSource::WatcherEnded() const { return m_watcher.Ended(); }

void CSystemdProvider::CSource::BreakPollForTests() { m_watcher.BreakPollForTests(); }

// --- The provider ----------------------------------------------------------

CSystemdProvider::CSystemdProvider() {
  m_sources.push_back(std::make_unique<CSource>(HostName(), CUnitManager{}));
}

CSystemdProvider::CSystemdProvider(std::wstring userName) : CSystemdProvider() {
  m_sources.push_back(std::make_unique<CSource>(HostName(), CUnitManager{true, std::move(userName)}));
}

CSystemdProvider::~CSystemdProvider() = default;

std::vector<CWmiClassInfo> CSystemdProvider::Classes() const {
  return {CWmiClassInfo{kServiceClass, {L"Name", L"ServiceManager"}}};
}

int CSystemdProvider::CallCount() const {
  int n = 0;
  for (const auto& s : m_sources) n += s->CallCount();
  return n;
}

bool CSystemdProvider::Reachable(const std::wstring&) {
  // A watcher that died leaves its manager's changes unheard: the kind
  // must start again, whatever the other manager does.
  bool any = false;
  for (const auto& s : m_sources) {
    if (s->WatcherEnded()) return false;
    any = s->Reachable() || any;
  }
  return any;
}

bool CSystemdProvider::Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) {
  if (!WmiNameEquals(className, kServiceClass)) return false;
  // One manager that cannot be read does not hide the other's changes; with
  // none readable the layer keeps what it had.
  out.clear();
  bool any = false;
  for (const auto& s : m_sources) any = s->Enumerate(out) || any;
  return any;
}

void CSystemdProvider::SetChangeSignal(std::function<void()> signal) {
  // Cleared from inside the signal on a watcher's thread, no watcher is
  // waited for: the other may be inside the signal too, clearing it.
  const bool inside = std::any_of(m_sources.begin(), m_sources.end(), [](const auto& s) { return s->OnWatcherThread(); });
  for (const auto& s : m_sources) {
    if (!signal && inside) s->StopSoon();
    else s->SetChangeSignal(signal);
  }
}

void CSystemdProvider::BreakPollForTests() {
  for (const auto& s : m_sources) s->BreakPollForTests();
}
