// systemd translators: bus replies to unit properties, unit properties to
// `Win32_Service` instances.
#include "wmi/providers/provider_systemd_translate.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>

#include "platform/textconv.h"
#include "wmi/providers/provider_proc.h"

namespace {

// Walks sd-bus messages into CUnitProperties and maps that struct onto WMI properties. A ListUnits
// row starts a unit with its name and states, ReadServiceProperties adds process details to the
// same struct, and ServiceFromUnitProperties reads the result without touching the bus. The
// readers share the message's own read cursor, so values must be taken in wire order and a
// container used up before it is left. canStop and unitFileState are not set by the readers; the
// caller supplies them.
constexpr const char* kUnitPathRoot = "/org/freedesktop/systemd1/unit";
constexpr std::string_view kServiceSuffix = ".service";

std::wstring Wide(const std::string& s) { return Utf8ToWide(s); }

// Reads the first ExecStart line's argv from a variant "a(sasbttttuii)".
int ReadExecStart(sd_bus_message* m, std::vector<std::string>& argv) {
  int r = sd_bus_message_enter_container(m, SD_BUS_TYPE_VARIANT, "a(sasbttttuii)");
  if (r <= 0) return r;
  r = sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sasbttttuii)");
  if (r < 0) return r;
  bool first = true;
  // Returns 0 at the end of the array and a negative value on a bad message, which is why r is
  // tested again after the loop.
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "sasbttttuii")) > 0) {
    const char* path = nullptr;
    char** strv = nullptr;
    if ((r = sd_bus_message_read(m, "s", &path)) < 0) return r;
    // The list and its strings are allocated for the caller, unlike path, which points into the
    // message.
    if ((r = sd_bus_message_read_strv(m, &strv)) < 0) return r;
    if (first && strv) {
      argv.clear();
      for (char** s = strv; *s; ++s) argv.emplace_back(*s);
      // A command with an empty argument list is still shown, by its executable path.
      if (argv.empty() && path) argv.emplace_back(path);
    }
    // Runs for later entries too: each pass allocates a list, though only the first is kept.
    if (strv) {
      for (char** s = strv; *s; ++s) free(*s);
      free(strv);
    }
    first = false;
    // The eight remaining fields must be consumed, because sd-bus refuses to leave a struct that
    // has unread members.
    if ((r = sd_bus_message_skip(m, "bttttuii")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  return sd_bus_message_exit_container(m);
}

}  // namespace

// Appends to out and paths in step, so paths[i] belongs to out[i]; neither is cleared first. When
// a bad row ends the read with false, the rows before it remain.
bool ReadListUnitsReply(sd_bus_message* reply, std::vector<CUnitProperties>& out, std::vector<std::string>& paths) {
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ssssssouso)");
  const char *id, *desc, *load, *active, *sub, *following, *path, *jobType, *jobPath;
  uint32_t jobId = 0;
  while (r >= 0 && (r = sd_bus_message_read(reply, "(ssssssouso)", &id, &desc, &load, &active, &sub, &following,
                                            &path, &jobId, &jobType, &jobPath)) > 0) {
    // Skipping here, before either push, keeps the two vectors aligned.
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
  return r >= 0;
}

bool ReadListUnitFilesReply(sd_bus_message* reply, std::vector<std::pair<std::string, std::string>>& out) {
  out.clear();
  int r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "(ss)");
  const char *path, *state;
  while (r >= 0 && (r = sd_bus_message_read(reply, "(ss)", &path, &state)) > 0) {
    // Keeps the part after the last slash: "/usr/lib/systemd/system/cron.service" gives
    // "cron.service". Unit types are not filtered here.
    const char* slash = strrchr(path, '/');
    out.emplace_back(slash ? slash + 1 : path, state);
  }
  return r >= 0;
}

bool ReadServiceProperties(sd_bus_message* m, CUnitProperties& unit) {
  if (sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return false;
  int r;
  while ((r = sd_bus_message_enter_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(m, "s", &key) < 0 || !key) return false;
    const char* contents = nullptr;
    char type = 0;
    // For a variant, contents is the signature of the value inside. Checking it before reading
    // sends a known key with an unexpected type to the skip branch, where the field keeps its old
    // value, instead of failing the whole reply.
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
    // Leaving the entry works only once its variant has been read or skipped in full. A false
    // return can leave unit partly updated.
    if (r < 0 || sd_bus_message_exit_container(m) < 0) return false;
  }
  return r >= 0 && sd_bus_message_exit_container(m) >= 0;
}

std::string UnitNameFromPath(std::string_view path) {
  // sd-bus decodes the label the way systemd encoded it; a path below a
  // unit's (".../unit/a/b") names no unit.
  const std::string text(path);
  char* name = nullptr;
  // Zero means the path is not under the root, so it is refused along with errors.
  // "cron_2eservice" decodes to "cron.service".
  if (sd_bus_path_decode(text.c_str(), kUnitPathRoot, &name) <= 0 || !name) return {};
  std::string out(name);
  std::free(name);
  // The root has 30 characters, so the label starts at offset 31, past the slash. The slash test
  // looks at the raw path, not at the decoded name.
  const size_t root = std::string_view(kUnitPathRoot).size() + 1;
  if (out.empty() || path.size() <= root || path.substr(root).find('/') != std::string_view::npos) return {};
  return out;
}

bool IsServiceUnitName(std::string_view name) {
  // The "<=" also rejects a bare ".service", which guarantees that a character precedes the suffix
  // for the test below.
  if (name.size() <= kServiceSuffix.size() || name.substr(name.size() - kServiceSuffix.size()) != kServiceSuffix)
    return false;
  return name[name.size() - kServiceSuffix.size() - 1] != '@';  // a template is no instance
}

std::wstring ServiceStateText(std::string_view a) {
  // A reloading service keeps running; WMI knows no such state.
  if (a == "active" || a == "reloading" || a == "refreshing") return L"Running";
  // Empty is a unit known only from its unit file, which has no active state.
  if (a == "inactive" || a == "failed" || a.empty()) return L"Stopped";
  if (a == "activating") return L"Start Pending";
  if (a == "deactivating") return L"Stop Pending";
  return L"Unknown";
}

std::wstring StartModeText(std::string_view s) {
  if (s == "enabled" || s == "enabled-runtime") return L"Auto";
  if (s == "disabled" || s == "masked" || s == "masked-runtime") return L"Disabled";
  // Takes in "static" and an empty, unknown state as well.
  return L"Manual";
}

bool ServiceFromUnitProperties(const CUnitProperties& unit, const std::wstring& systemName, CWmiObject& out,
                               const CUnitManager& manager) {
  // Checked before anything is built, so out is untouched when the result is false. A masked unit
  // passes.
  if (!IsServiceUnitName(unit.name) || unit.loadState == "not-found") return false;
  const std::wstring name = Wide(unit.name.substr(0, unit.name.size() - kServiceSuffix.size()));
  const bool loaded = !unit.loadState.empty();
  // A unit that is not loaded has no description without loading it; its
  // name stands in for the display name.
  const std::wstring display = loaded ? Wide(unit.description) : name;
  const std::wstring state = ServiceStateText(unit.activeState);
  CWmiObject o(kServiceClass);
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
  // Follows the mapped text, not activeState, so a reloading service counts as started.
  o.Put(L"Started", CWmiBool::Of(state == L"Running"));
  o.Put(L"StartMode", StartModeText(unit.unitFileState));
  // The account used when the unit names no User: the manager's user for a user unit, root for a
  // system one.
  const std::wstring owner = manager.user ? manager.userName : std::wstring(L"root");
  o.Put(L"StartName", unit.user.empty() ? owner : Wide(unit.user));
  o.Put(L"State", state);
  // A failed unit has State "Stopped" like an inactive one; this property tells them apart.
  o.Put(L"Status", unit.activeState == "failed" ? L"Degraded" : L"OK");
  o.Put(L"SystemCreationClassName", L"Win32_ComputerSystem");
  o.Put(L"SystemName", systemName);
  o.Put(L"TagId", int32_t{0});
  o.Put(L"WaitHint", int32_t{0});
  out = std::move(o);
  return true;
}
