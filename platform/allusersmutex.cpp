// The all-users mutex over two flock files; see allusersmutex.h.
#include "platform/allusersmutex.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Settles who holds the all-users role through a file lock and a pid stamp inside the locked file.
// Create picks the path and notes a stamp that is already dead; TryAcquire locks, weighs the old
// stamp against that note and writes its own pid. Ordinary instances also probe root's lock,
// before locking and later in ShouldYield, which only reports: releasing is up to the caller.
bool IsRunning(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

long ReadStamp(int fd) {
  char buf[32] = {};
  const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
  // 0 stands for no stamp: an empty file, a failed read or text without a leading number.
  return n > 0 ? std::strtol(buf, nullptr, 10) : 0;
}

long ReadStampOf(const std::string& path) {
  // Opening a FIFO must not block here, and a link as the last path component is refused.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st{};
  const long stamp = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? ReadStamp(fd) : 0;
  close(fd);
  return stamp;
}

// Root's folder: root's own, closed to writers other than root.
bool IsRootOnlyDirectory(const char* dir) {
  struct stat st{};
  // lstat makes a link fail the directory test; mode 0755 passes, 0775 does not.
  return lstat(dir, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

}  // namespace

std::string CAllUsersMutex::LockFileName(const std::string& allUsersDir) {
  uint32_t h = 2166136261u;  // FNV-1a
  // The raw bytes are hashed, so "/a" and "/a/" name different locks.
  for (unsigned char c : allUsersDir) {
    h ^= c;
    h *= 16777619u;
  }
  char id[16];
  std::snprintf(id, sizeof id, "%08x", h);
  return std::string("Orvane_AllUsers.") + id;
}

std::string CAllUsersMutex::RootLockPath(const std::string& allUsersDir) {
  return std::string(kRootLockDir) + "/" + LockFileName(allUsersDir);
}

bool CAllUsersMutex::Create(const std::string& allUsersDir, bool asRoot) {
  m_bRoot = asRoot;
  m_rootPath = RootLockPath(allUsersDir);
  if (asRoot) {
    // The result is ignored because the folder may already exist; the check below decides.
    mkdir(kRootLockDir, 0755);
    if (!IsRootOnlyDirectory(kRootLockDir)) return false;
    m_path = m_rootPath;
  } else {
    const char* dir = access("/run/lock", W_OK | X_OK) == 0 ? "/run/lock" : "/tmp";
    m_path = std::string(dir) + "/" + LockFileName(allUsersDir);
  }
  // An owner that was already gone before this instance opened the mutex
  // left nothing behind for it: the mutex is new to us, not abandoned.
  const long stamp = ReadStampOf(m_path);
  if (stamp > 0 && !IsRunning(stamp)) m_nDeadAtOpen = stamp;
  return true;
}

bool CAllUsersMutex::ShouldYield() const {
  return !m_bRoot && m_lock.Held() && IsRootOnlyDirectory(kRootLockDir) && IsFileFlocked(m_rootPath);
}

CAllUsersMutex::Result CAllUsersMutex::TryAcquire() {
  if (m_path.empty()) return Result::Failed;
  if (m_lock.Held()) return Result::Acquired;
  if (!m_bRoot && IsRootOnlyDirectory(kRootLockDir) && IsFileFlocked(m_rootPath)) return Result::Busy;
  switch (m_lock.TryLock(m_path, m_bRoot ? 0600 : 0666)) {
    case CFileLock::Result::Busy:
      return Result::Busy;
    case CFileLock::Result::Unusable:
      return Result::Unusable;
    case CFileLock::Result::Locked:
      break;
  }
  const int fd = m_lock.Fd();
  // Must be read before the stamp is overwritten below.
  const long previous = ReadStamp(fd);
  // If 4321 is stamped and no longer runs, the lock counts as abandoned, unless Create had already
  // found 4321 dead.
  const bool abandoned = previous > 0 && previous != getpid() && previous != m_nDeadAtOpen && !IsRunning(previous);
  char stamp[32];
  const int len = std::snprintf(stamp, sizeof stamp, "%d\n", static_cast<int>(getpid()));
  if (ftruncate(fd, 0) == 0) {
    [[maybe_unused]] ssize_t w = pwrite(fd, stamp, static_cast<size_t>(len), 0);
  }
  return abandoned ? Result::Abandoned : Result::Acquired;
}
