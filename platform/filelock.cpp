// flock files that are removed by their holder; see filelock.h.
#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

std::string Describe(const std::string& path, const struct stat& st, const char* what) {
  char buf[160];
  std::snprintf(buf, sizeof buf, " (owner uid %u, mode %04o): %s", unsigned(st.st_uid), unsigned(st.st_mode & 07777),
                what);
  return path + buf;
}

}  // namespace

CFileLock::~CFileLock() { Release(); }

CFileLock::Result CFileLock::TryLock(const std::string& path, unsigned mode) {
  if (m_fd >= 0) return Result::Locked;
  m_problem.clear();
  // A holder may remove the file between our open and our lock: then the
  // lock is on a file nobody else sees, and we try again on the new one.
  for (int attempt = 0; attempt < 5; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) fchmod(fd, mode);
      else if (errno == EEXIST) continue;
    }
    if (fd < 0) {
      struct stat st{};
      m_problem = lstat(path.c_str(), &st) == 0 ? Describe(path, st, std::strerror(errno))
                                                : path + ": " + std::strerror(errno);
      return Result::Unusable;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
      m_problem = Describe(path, st, "not a plain file");
      close(fd);
      return Result::Unusable;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return Result::Busy;
    }
    struct stat now{};
    if (lstat(path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
      m_fd = fd;
      m_path = path;
      return Result::Locked;
    }
    close(fd);
  }
  return Result::Busy;
}

void CFileLock::Release() {
  if (m_fd < 0) return;
  // Removed while still locked: a taker that opened it meanwhile finds the
  // path gone after its lock and starts over.
  struct stat st{}, now{};
  if (fstat(m_fd, &st) == 0 && lstat(m_path.c_str(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino)
    unlink(m_path.c_str());
  close(m_fd);
  m_fd = -1;
}

bool IsFileFlocked(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char id[64];
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has
  // "->" after the number and is no holder.
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, field;
    fields >> number >> kind;
    if (kind != "FLOCK") continue;
    while (fields >> field)
      if (field == id) return true;
  }
  return false;
}
