// Directory listings, file times and the lock probe.
#include "platform/fileinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int64_t Ns(const struct statx_timestamp& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

struct CDirCloser {
  DIR* d;
  ~CDirCloser() {
    if (d) closedir(d);
  }
};

// Matches exactly "." and ".."; names such as ".x" or "..." are listed.
bool IsDots(const char* n) { return n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0)); }

}  // namespace

bool FileIdentity(const std::string& path, uint64_t& device, uint64_t& inode) {
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return false;
  device = st.st_dev;
  inode = st.st_ino;
  return true;
}

int OpenMountTableWatch() { return open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC); }

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathPresent(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// Entries are appended: out is not cleared first, so a caller that reuses a vector keeps the old
// ones.
bool ListDirectory(const std::string& dir, std::vector<CFileInfo>& out) {
  const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  DIR* d = fdopendir(dfd);
  if (!d) {
    close(dfd);
    return false;
  }
  // The stream owns dfd from here on, and closedir() closes both. The statx() calls below may use
  // dfd because the closer runs only on return.
  CDirCloser closer{d};
  while (struct dirent* e = readdir(d)) {
    if (IsDots(e->d_name)) continue;
    struct statx sx{};
    if (statx(dfd, e->d_name, AT_SYMLINK_NOFOLLOW,
              STATX_TYPE | STATX_MODE | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME, &sx) != 0)
      continue;  // gone between readdir and statx
    CFileInfo f;
    f.name = e->d_name;
    f.isDir = S_ISDIR(sx.stx_mode);
    f.size = sx.stx_size;
    // Looks at the owner's write bit alone, not at whether this process may write the file.
    if (!(sx.stx_mode & S_IWUSR)) f.attributes |= FATTR_READONLY;
    if (f.name[0] == '.') f.attributes |= FATTR_HIDDEN;
    if (!f.isDir) f.attributes |= FATTR_ARCHIVE;
    f.accessTime = Ns(sx.stx_atime);
    f.writeTime = Ns(sx.stx_mtime);
    // The mask tells whether the file system supplied a birth time; without that bit the field
    // means nothing.
    f.creationTime = (sx.stx_mask & STATX_BTIME) ? Ns(sx.stx_btime) : 0;
    out.push_back(std::move(f));
  }
  return true;
}

bool ListNames(const std::string& dir, std::vector<CDirName>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  CDirCloser closer{d};
  while (struct dirent* e = readdir(d)) {
    if (IsDots(e->d_name)) continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems leave the type out of the directory entry; only then is a stat needed. If
    // it fails, the name is still listed, as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st{};
      isDir = fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({e->d_name, isDir});
  }
  return true;
}

namespace {
uint64_t StampOf(const struct stat& st) {
  const uint64_t ctime = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000ULL + static_cast<uint64_t>(st.st_ctim.tv_nsec);
  // An odd factor maps different times to different products modulo 2^64, so with size and inode
  // unchanged a new status-change time still alters the value.
  const uint64_t stamp = (ctime * 0x9E3779B97F4A7C15ULL) ^ static_cast<uint64_t>(st.st_size) ^ st.st_ino;
  // 0 is kept for ChangeStamp()'s "cannot be read", so a computed 0 becomes 1.
  return stamp ? stamp : 1;
}
}  // namespace

uint64_t ChangeStamp(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? StampOf(st) : 0;
}

bool ListNameStamps(const std::string& dir, std::vector<CDirStamp>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  CDirCloser closer{d};
  while (struct dirent* e = readdir(d)) {
    if (IsDots(e->d_name)) continue;
    struct stat st{};
    // One call gives both the type and the stamp. Links are not followed, as in ChangeStamp(), so
    // stamps from the two functions can be compared.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.push_back({e->d_name, S_ISDIR(st.st_mode), StampOf(st)});
  }
  return true;
}

// Compares device and inode instead of names, so a file opened through another hard link is found
// too. False can also mean that the path or /proc could not be read, or that a process's
// descriptors could not be listed.
bool OtherProcessHasOpen(const std::string& path) {
  struct stat target{};
  if (stat(path.c_str(), &target) != 0) return false;
  const std::string self = std::to_string(getpid());
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  CDirCloser closeProc{proc};
  while (struct dirent* p = readdir(proc)) {
    if (p->d_name[0] < '0' || p->d_name[0] > '9' || self == p->d_name) continue;
    const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;  // another user's process, or it ended
    CDirCloser closeFds{fds};
    while (struct dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st{};
      // Flag 0 follows the entry to the open file itself; AT_SYMLINK_NOFOLLOW would describe the
      // link in /proc, which never matches the target.
      if (fstatat(dirfd(fds), f->d_name, &st, 0) == 0 && st.st_dev == target.st_dev && st.st_ino == target.st_ino)
        return true;
    }
  }
  return false;
}

FileLock ProbeFileLock(const std::string& path) {
  // O_NONBLOCK: opening a file on which someone else holds a lease must not
  // wait for that lease to be broken.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileLock::Missing;
    return OtherProcessHasOpen(path) ? FileLock::Locked : FileLock::Unlocked;
  }
  // The lease is refused for other descriptors in this process as well, whereas the /proc search
  // skips our own pid.
  const int r = fcntl(fd, F_SETLEASE, F_WRLCK);
  // Saved now because the close() below may overwrite errno before it is examined.
  const int err = errno;
  if (r == 0) {
    // Given back at once: while the lease is held, another process's open has to wait until it is
    // broken.
    fcntl(fd, F_SETLEASE, F_UNLCK);
    close(fd);
    return FileLock::Unlocked;
  }
  close(fd);
  // These two mean that the file is in use; other errors say only that no lease could be had here,
  // so /proc decides.
  if (err == EAGAIN || err == EBUSY) return FileLock::Locked;
  return OtherProcessHasOpen(path) ? FileLock::Locked : FileLock::Unlocked;
}
