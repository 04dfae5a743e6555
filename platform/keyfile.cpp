// Reading and writing key files with ownership and mode checks.
#include "platform/keyfile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

namespace {

// Reads key files after checking type, owner and mode, and publishes new ones under their final
// name only when complete. Reading opens first and examines the open descriptor, so the file
// checked is the file read. Writing fills and syncs a randomly named temporary file, then renames
// it over the target or, when an existing key must be kept, links it to the final name. Failures
// after the open carry their cause in errno, which is saved across the cleanup calls.
constexpr off_t kKeyFileLimit = 65536;

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

KeyFileResult ReadKeyFile(const std::string& path, bool secret, std::string& out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the type check below then
  // turns it away. A symlink as last component fails with ELOOP.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return KeyFileResult::Missing;
    if (errno == ELOOP) return KeyFileResult::Unsafe;
    return KeyFileResult::Failed;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return KeyFileResult::Failed;
  }
  // A public key of mode 0644 passes and one of 0664 does not, as the group may write it. For a
  // secret, 0640 already fails, since 0640 & 077 leaves 040.
  const bool unsafe = !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
                      (secret && ((st.st_mode & 077) != 0 || st.st_uid != geteuid()));
  if (unsafe) {
    close(fd);
    errno = EPERM;
    return KeyFileResult::Unsafe;
  }
  // A key is a few hundred bytes; anything much larger is not one.
  if (st.st_size > kKeyFileLimit) {
    close(fd);
    errno = EFBIG;
    return KeyFileResult::Failed;
  }
  std::string data;
  // Room for the whole file up front, so no partial copy is left in freed memory.
  data.reserve(static_cast<size_t>(st.st_size) + 1);
  char buf[4096];
  int error = 0;
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else if (data.size() + static_cast<size_t>(n) > static_cast<size_t>(kKeyFileLimit)) error = EFBIG;
    if (error || n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // A secret leaves no copy behind.
  explicit_bzero(buf, sizeof buf);
  if (error) {
    explicit_bzero(data.data(), data.size());
    errno = error;
    return KeyFileResult::Failed;
  }
  out.swap(data);
  return KeyFileResult::Ok;
}

KeyFileResult WriteKeyFile(const std::string& path, std::string_view data, unsigned mode, bool replace) {
  std::random_device rd;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%08x", static_cast<unsigned>(rd()));
    tmp = path + suffix;
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return KeyFileResult::Failed;
  }
  if (fd < 0) return KeyFileResult::Failed;
  // Stops at the first step that fails, so errno still holds that step's cause when it is saved
  // below. The file is synced before it gets its final name, so a crash cannot leave that name on
  // missing data.
  bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data) && fsync(fd) == 0;
  int e = errno;
  // An error from close counts only if all went well before; otherwise the earlier cause is kept.
  if (close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok) {
    if (replace) {
      ok = rename(tmp.c_str(), path.c_str()) == 0;
      e = errno;
    } else {
      // link() never replaces: the first key published wins.
      ok = link(tmp.c_str(), path.c_str()) == 0;
      e = errno;
    }
  }
  // A rename has used up the temporary name, but after link() the file has two names, so the
  // temporary one goes on success as well.
  if (!ok || !replace) unlink(tmp.c_str());
  if (!ok) {
    errno = e;
    return e == EEXIST ? KeyFileResult::Exists : KeyFileResult::Failed;
  }
  // Syncing the directory makes the new name durable. The key is already in place, so a failure
  // here does not change the result.
  const int dfd = open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return KeyFileResult::Ok;
}

bool EnsureKeyDirectory(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), mode) == 0) return chmod(path.c_str(), mode) == 0;
  if (errno != EEXIST) return false;
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int FileMode(const std::string& path) {
  struct stat st{};
  // lstat reports on a symlink itself, not on the file it leads to.
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}
