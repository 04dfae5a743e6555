// inotify wrappers of the directory watcher.
#include "platform/inotify.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Wraps one inotify descriptor and turns the bytes read from it into records. Open must succeed
// before watches are added or events read; Read then fills the caller's buffer, and the parser,
// which holds no state, splits that buffer into records whose wd matches what AddWatch returned.
// The assertion ties the header's own mask bits to the kernel's, because masks pass between the
// two without translation.
static_assert(INO_MODIFY == IN_MODIFY && INO_ATTRIB == IN_ATTRIB && INO_MOVED_FROM == IN_MOVED_FROM &&
              INO_MOVED_TO == IN_MOVED_TO && INO_CREATE == IN_CREATE && INO_DELETE == IN_DELETE &&
              INO_DELETE_SELF == IN_DELETE_SELF && INO_MOVE_SELF == IN_MOVE_SELF && INO_UNMOUNT == IN_UNMOUNT &&
              INO_Q_OVERFLOW == IN_Q_OVERFLOW && INO_IGNORED == IN_IGNORED && INO_ONLYDIR == IN_ONLYDIR &&
              INO_DONT_FOLLOW == IN_DONT_FOLLOW && INO_EXCL_UNLINK == IN_EXCL_UNLINK && INO_ISDIR == IN_ISDIR &&
              INO_MASK_ADD == IN_MASK_ADD);

void ParseInotifyRecords(const char* buf, size_t len, std::vector<CInotifyRecord>& out) {
  constexpr size_t kHeader = sizeof(struct inotify_event);
  size_t pos = 0;
  while (pos + kHeader <= len) {
    struct inotify_event ev;
    std::memcpy(&ev, buf + pos, kHeader);
    // The loop condition keeps this subtraction from wrapping. With a 16-byte header at pos 0 of
    // 40 bytes, 24 remain, so a name length of 32 ends the parse.
    if (ev.len > len - pos - kHeader) break;
    CInotifyRecord r;
    r.wd = ev.wd;
    r.mask = ev.mask;
    r.cookie = ev.cookie;
    // The name is padded with NULs up to the record's length.
    const char* name = buf + pos + kHeader;
    r.name.assign(name, strnlen(name, ev.len));
    out.push_back(std::move(r));
    // Steps by the padded length, not the name's own, since the next header begins after the
    // padding.
    pos += kHeader + ev.len;
  }
}

CInotify::~CInotify() {
  if (m_fd >= 0) close(m_fd);
}

int CInotify::Open() {
  if (m_fd >= 0) return 0;
  m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  return m_fd >= 0 ? 0 : errno;
}

int CInotify::AddWatch(const std::string& path, uint32_t mask, int& err) {
  const int wd = inotify_add_watch(m_fd, path.c_str(), mask);
  err = wd < 0 ? errno : 0;
  return wd;
}

void CInotify::RemoveWatch(int wd) { inotify_rm_watch(m_fd, wd); }

ssize_t CInotify::Read(char* buf, size_t len, int& err) {
  for (;;) {
    const ssize_t n = read(m_fd, buf, len);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // The descriptor is non-blocking, so an empty queue shows as EAGAIN; it becomes 0 to keep it
    // apart from a failure.
    if (errno == EAGAIN) return 0;
    err = errno;
    return -1;
  }
}

long InotifyWatchLimit() {
  for (const char* path : {"/proc/sys/user/max_inotify_watches", "/proc/sys/fs/inotify/max_user_watches"}) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[32] = {};
    // One byte less than the zeroed buffer, so strtol finds a terminating NUL.
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n > 0) return std::strtol(buf, nullptr, 10);
  }
  return -1;
}
