// flock-based all-users mutex with pid stamp; see allusersmutex.h.
#include "platform/allusersmutex.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Opens an existing lock file first: in a sticky world-writable directory
// (protected_regular) O_CREAT on another user's file fails even though the
// file itself is writable by all.
int OpenLockFile(const std::string& path) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    if (errno != ENOENT) return -1;
    fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fchmod(fd, 0666);  // umask would keep other users out
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

bool IsRunning(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

long ReadStamp(int fd) {
  char buf[32] = {};
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  return n > 0 ? std::strtol(buf, nullptr, 10) : 0;
}

}  // namespace

std::string CAllUsersMutex::LockFileName(const std::string& allUsersDir) {
  uint32_t h = 2166136261u;  // FNV-1a
  for (unsigned char c : allUsersDir) {
    h ^= c;
    h *= 16777619u;
  }
  char id[16];
  std::snprintf(id, sizeof id, "%08x", h);
  return std::string("Orvane_AllUsers.") + id;
}

CAllUsersMutex::~CAllUsersMutex() {
  if (m_fd >= 0) close(m_fd);
}

bool CAllUsersMutex::Create(const std::string& allUsersDir) {
  const std::string name = LockFileName(allUsersDir);
  for (const char* dir : {"/run/lock", "/tmp"}) {
    const std::string path = std::string(dir) + "/" + name;
    const int fd = OpenLockFile(path);
    if (fd >= 0) {
      m_fd = fd;
      m_path = path;
      // An owner that was already gone before this instance opened the mutex
      // left nothing behind for it: the mutex is new to us, not abandoned.
      const long stamp = ReadStamp(fd);
      if (stamp > 0 && !IsRunning(stamp)) m_nDeadAtOpen = stamp;
      return true;
    }
  }
  return false;
}

CAllUsersMutex::Result CAllUsersMutex::TryAcquire() {
  if (m_fd < 0) return Result::Failed;
  if (m_bOwned) return Result::Acquired;
  if (flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
    return (errno == EWOULDBLOCK || errno == EINTR) ? Result::Busy : Result::Failed;
  }
  const long previous = ReadStamp(m_fd);
  const bool abandoned = previous > 0 && previous != getpid() &&
                         previous != m_nDeadAtOpen && !IsRunning(previous);
  char stamp[32];
  const int len = std::snprintf(stamp, sizeof stamp, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(m_fd, 0) == 0) {
    [[maybe_unused]] ssize_t w = pwrite(m_fd, stamp, static_cast<size_t>(len), 0);
  }
  m_bOwned = true;
  return abandoned ? Result::Abandoned : Result::Acquired;
}
