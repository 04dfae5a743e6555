// systemd's manager over sd-bus, for the host's option paths.
#include "svchost/servicecontrol.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "svchost/svcoptions.h"
#include "svchost/unitfile.h"

namespace {

// Sends requests to systemd's Manager object and prints the outcome. Each public function opens
// its own connection, which closes when the function returns; the helpers only borrow it. A
// request is built by NewCall, filled with arguments, and handed to Finish, which blocks for the
// reply and reduces it to an errno value. Installing writes the unit file before enabling it, and
// both installing and removing end with a reload so the manager sees the change.
constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
// A manager that does not answer within this long has failed the step.
constexpr uint64_t kCallTimeoutUsec = 25'000'000;

struct CBusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct CMessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using CBus = std::unique_ptr<sd_bus, CBusCloser>;
using CMessage = std::unique_ptr<sd_bus_message, CMessageUnref>;

// The manager connection; null after "OpenSCManager failed".
CBus OpenManager() {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) {
    std::fprintf(stderr, "OpenSCManager failed, error code = %d\n", -r);
    return nullptr;
  }
  return CBus(bus);
}

// The outcome of one manager call: 0, or the positive errno; an unknown
// unit is ENOENT, whatever sd-bus makes of the error name.
struct CCallResult {
  int error = 0;
  bool noSuchUnit = false;
};

// Borrows bus and call; the caller still owns both. The error and reply start out null, so the two
// clean-up calls below are valid whether or not the call filled them in.
CCallResult Finish(sd_bus* bus, sd_bus_message* call) {
  CCallResult result;
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call(bus, call, kCallTimeoutUsec, &err, &reply);
  if (r < 0) {
    // The name has to be read before sd_bus_error_free clears it.
    result.noSuchUnit = sd_bus_error_has_name(&err, "org.freedesktop.systemd1.NoSuchUnit");
    result.error = result.noSuchUnit ? ENOENT : -r;
  }
  sd_bus_error_free(&err);
  sd_bus_message_unref(reply);
  return result;
}

CMessage NewCall(sd_bus* bus, const char* method) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus, &m, kDestination, kPath, kManager, method) < 0) return nullptr;
  return CMessage(m);
}

// The "replace" mode lets this job displace a conflicting one already queued. Success means that
// systemd queued the job, not that the unit has finished starting or stopping.
CCallResult UnitJob(sd_bus* bus, const char* method, const std::string& unit) {
  CMessage call = NewCall(bus, method);
  if (!call || sd_bus_message_append(call.get(), "ss", unit.c_str(), "replace") < 0) return {ENOMEM, false};
  return Finish(bus, call.get());
}

// EnableUnitFiles(files, runtime=false, force=false) and
// DisableUnitFiles(files, runtime=false) of our one unit.
int ChangeUnitFile(sd_bus* bus, bool enable) {
  CMessage call = NewCall(bus, enable ? "EnableUnitFiles" : "DisableUnitFiles");
  if (!call) return ENOMEM;
  const char* files[] = {kUnitFileName, nullptr};
  int r = sd_bus_message_append_strv(call.get(), const_cast<char**>(files));
  // The "b" type takes an int through the variable arguments. The argument count must match the
  // method: two flags to enable, one to disable.
  if (r >= 0) r = enable ? sd_bus_message_append(call.get(), "bb", 0, 0) : sd_bus_message_append(call.get(), "b", 0);
  if (r < 0) return -r;
  return Finish(bus, call.get()).error;
}

int Reload(sd_bus* bus) {
  CMessage call = NewCall(bus, "Reload");
  if (!call) return ENOMEM;
  return Finish(bus, call.get()).error;
}

// Writes the unit beside its final name and links it into place, so the
// manager never reads half a file and an existing unit is never replaced.
int WriteUnitFile(const std::string& path, const std::string& text) {
  // The temporary file shares the target's directory because link cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = 0;
  size_t done = 0;
  // A short write continues at done; an interrupted one leaves done and error unchanged and is
  // simply tried again.
  while (done < text.size() && !error) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += size_t(n);
  }
  // mkostemp creates the file with mode 0600, so it is opened up for reading here.
  if (!error && fchmod(fd, 0644) != 0) error = errno;
  // The content is flushed before the final name exists, so a crash should not leave that name on
  // an incomplete file.
  if (!error && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && !error) error = errno;
  // Unlike rename, link fails with EEXIST when the name is taken.
  if (!error && link(tmp.c_str(), path.c_str()) != 0) error = errno;
  // Needed on success too: the final name is a second link to the same file and outlives this one.
  unlink(tmp.c_str());
  return error;
}

}  // namespace

bool InstallService(const std::string& programPath, const std::string& unitDir) {
  CBus bus = OpenManager();
  if (!bus) return false;
  const std::string path = unitDir + "/" + kUnitFileName;
  std::string text;
  int error = UnitFileText(programPath, &text) ? WriteUnitFile(path, text) : EINVAL;
  if (!error) {
    error = ChangeUnitFile(bus.get(), true);
    if (!error) error = Reload(bus.get());
    if (error) {
      // Leaves nothing half-installed behind.
      ChangeUnitFile(bus.get(), false);
      unlink(path.c_str());
      Reload(bus.get());
    }
  }
  if (error) std::fprintf(stderr, "Failed to create service %s, error code = %d\n", kServiceName, error);
  else std::fprintf(stderr, "Service %s installed\n", kServiceName);
  return error == 0;
}

bool RemoveService(const std::string& unitDir) {
  CBus bus = OpenManager();
  if (!bus) return false;
  const std::string path = unitDir + "/" + kUnitFileName;
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) {
    std::fprintf(stderr, "OpenService failed, error code = %d\n", errno);
    return false;
  }
  bool ok = ChangeUnitFile(bus.get(), false) == 0 && unlink(path.c_str()) == 0;
  ok = Reload(bus.get()) == 0 && ok;
  if (ok) std::fprintf(stderr, "Service %s removed\n", kServiceName);
  else std::fprintf(stderr, "Failed to delete service %s\n", kServiceName);
  return ok;
}

bool StopService(const std::string& name) {
  CBus bus = OpenManager();
  if (!bus) return false;
  const CCallResult r = UnitJob(bus.get(), "StopUnit", UnitNameFor(name));
  if (r.noSuchUnit) std::fprintf(stderr, "OpenService failed, error code = %d\n", r.error);
  else if (r.error) std::fprintf(stderr, "ControlService failed, error code = %d\n", r.error);
  return r.error == 0;
}

bool StartService(const std::string& name) {
  CBus bus = OpenManager();
  if (!bus) return false;
  const CCallResult r = UnitJob(bus.get(), "StartUnit", UnitNameFor(name));
  if (r.noSuchUnit) std::fprintf(stderr, "OpenService failed, error code = %d\n", r.error);
  else if (r.error) std::fprintf(stderr, "StartService failed, error code = %d\n", r.error);
  return r.error == 0;
}
