// XDG locations and small file-system queries.
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string EnvPath(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return {};
  return v;
}

// Creates every missing level of `path` with `mode`.
bool EnsureTree(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  for (size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      if (!EnsureDirectory(path.substr(0, pos), mode)) return false;
    }
  }
  return true;
}

}  // namespace

bool EnsureDirectory(const std::string& path, unsigned mode) {
  // The mode is meant as given: a restrictive umask must not hide the
  // all-users directory from the users it serves.
  if (mkdir(path.c_str(), mode) == 0) {
    chmod(path.c_str(), mode);
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int TargetMode(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

EntryKind KindOfEntry(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return EntryKind::Missing;
  if (S_ISREG(st.st_mode)) return EntryKind::Regular;
  return S_ISLNK(st.st_mode) ? EntryKind::Link : EntryKind::Other;
}

std::string UserConfigDir(bool create) {
  std::string dir = EnvPath("XDG_CONFIG_HOME");
  if (dir.empty()) {
    const std::string home = EnvPath("HOME");
    if (home.empty()) return {};
    dir = home + "/.config";
  }
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!create) return dir;
  return EnsureTree(dir, 0700) ? dir : std::string();
}

std::string CommonConfigDir() {
  const char* v = std::getenv("XDG_CONFIG_DIRS");
  std::string dir;
  if (v) {
    std::string all = v;
    dir = all.substr(0, all.find(':'));
    if (dir.empty() || dir[0] != '/') dir.clear();
  }
  if (dir.empty()) dir = "/etc/xdg";
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string ProgramDirectory() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string exe(buf, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == 0 ? "/" : exe.substr(0, slash);
}

std::string InstanceSocketDirPath() {
  const std::string base = EnvPath("XDG_RUNTIME_DIR");
  return base.empty() ? "/tmp/Orvane-" + std::to_string(getuid()) : base + "/Orvane";
}

std::string InstanceSocketDir(bool create) {
  const std::string dir = InstanceSocketDirPath();
  if (create) {
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  }
  // Someone else's directory, or one others can write into, could hold a
  // socket that impersonates an instance: refuse it.
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) return {};
  return dir;
}
