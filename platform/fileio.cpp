// Whole-file reads and atomic replacement; see fileio.h.
#include "platform/fileio.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace {

// Reads a file into a string, and replaces one by writing a new file beside it and renaming that
// into place. A write first follows symlinks by hand to the final name, so the temporary file is
// made in the target's own directory, as a rename cannot cross file systems. Data and mode are put
// on the temporary file and synced before the rename, and the directory is synced after it. An
// atomic counter for temporary names is the only state kept between calls.
constexpr int kMaxSymlinkHops = 40;  // as the kernel's own limit

// Works on the text alone: "/etc/x" gives "/etc", "/x" gives "/", and a bare "x" gives ".", so the
// result can be opened as a directory.
std::string DirName(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The rename is only durable once the directory entry is on disk.
void SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// Reads fd to its end (at most limit bytes) and closes it.
ReadResult ReadAndClose(int fd, std::string& out, size_t limit, std::string* problem) {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || out.size() + static_cast<size_t>(std::max<ssize_t>(n, 0)) > limit) {
      if (problem) *problem = n < 0 ? std::strerror(errno) : "grew past the size limit while read";
      close(fd);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return ReadResult::Ok;
}

}  // namespace

ReadResult ReadWholeFile(const std::string& path, std::string& out) {
  out.clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::Missing : ReadResult::Failed;
  struct stat st{};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  return ReadAndClose(fd, out, SIZE_MAX, nullptr);
}

int OpenRegularFile(const std::string& path, size_t maxBytes, std::string* problem) {
  std::string dummy;
  if (!problem) problem = &dummy;
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  // In the user's own folder a link is the user's choice (a settings file
  // kept elsewhere); in anyone else's it could point us at anything.
  struct stat dir{};
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (stat(parent.c_str(), &dir) != 0 || dir.st_uid != geteuid()) flags |= O_NOFOLLOW;
  const int fd = open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    *problem = err == ELOOP ? "a symbolic link in a folder that is not yours" : std::strerror(err);
    errno = err;
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *problem = "not a regular file";
    close(fd);
    errno = EINVAL;
    return -1;
  }
  if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
    *problem = "larger than " + std::to_string(maxBytes) + " bytes";
    close(fd);
    errno = EFBIG;
    return -1;
  }
  return fd;
}

ReadResult ReadSettingsFile(const std::string& path, std::string& out, std::string* problem) {
  out.clear();
  std::string why;
  const int fd = OpenRegularFile(path, kMaxSettingsFileBytes, &why);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ReadResult::Missing;
    if (problem) *problem = why;
    return ReadResult::Failed;
  }
  return ReadAndClose(fd, out, kMaxSettingsFileBytes, problem);
}

std::string ResolveSymlinkTarget(const std::string& path) {
  std::string current = path;
  for (int hop = 0; hop < kMaxSymlinkHops; ++hop) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(current.c_str(), buf, sizeof buf - 1);
    if (n < 0) return current;  // not a link (or not there): write here
    std::string target(buf, static_cast<size_t>(n));
    if (target.empty()) return current;
    // A relative target starts at the link's directory: "/a/link" pointing to "../b" becomes
    // "/a/../b", which the next hop examines.
    current = target[0] == '/' ? target : DirName(current) + "/" + target;
  }
  return current;  // a loop: the rename below fails on it and reports so
}

bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned newFileMode) {
  static std::atomic<unsigned> s_counter{0};
  const std::string target = ResolveSymlinkTarget(path);
  struct stat st{};
  const bool exists = stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return false;

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The pid keeps processes apart and the counter keeps threads apart; a leftover file of the
    // same name gives EEXIST and the next number is tried.
    temp = target + ".tmp." + std::to_string(getpid()) + "." + std::to_string(s_counter++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;

  bool ok = WriteAll(fd, data);
  // Set after the data, since a write by an unprivileged process clears set-user-ID bits.
  if (ok) ok = fchmod(fd, exists ? (st.st_mode & 07777) : (newFileMode & 07777)) == 0;
  if (ok) ok = fsync(fd) == 0;
  if (close(fd) != 0) ok = false;
  if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  SyncDirectory(DirName(target));
  return true;
}
