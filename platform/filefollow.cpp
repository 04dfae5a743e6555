// Following a file by its name.
#include "platform/filefollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/wakeup.h"

CFileFollower::CFileFollower(std::string path) : m_path(std::move(path)) {
  if (m_inotify.Open() == 0) {
    const size_t slash = m_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : m_path.substr(0, slash);
    int err = 0;
    m_inotify.AddWatch(dir, INO_MODIFY | INO_CLOSE_WRITE | INO_CREATE | INO_MOVED_FROM | INO_MOVED_TO | INO_DELETE,
                       err);
  }
}

CFileFollower::~CFileFollower() {
  if (m_fd >= 0) close(m_fd);
}

bool CFileFollower::OpenPath() {
  // Non-blocking, so that a FIFO put in the log's place cannot hold us.
  const int fd = open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return false;
  }
  m_fd = fd;
  m_offset = 0;
  m_dev = st.st_dev;
  m_ino = st.st_ino;
  return true;
}

void CFileFollower::ReadToEnd(std::string& out) {
  char buf[65536];
  for (;;) {
    const ssize_t n = pread(m_fd, buf, sizeof buf, m_offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buf, size_t(n));
    m_offset += n;
  }
}

CFileFollower::Read CFileFollower::ReadNew(std::string& out) {
  if (m_fd < 0 && !OpenPath()) return Read::Missing;
  struct stat st{};
  if (fstat(m_fd, &st) == 0 && st.st_size < m_offset) {
    m_offset = 0;  // cut short: read again from its start
    return Read::Ended;
  }
  ReadToEnd(out);
  struct stat now{};
  if (stat(m_path.c_str(), &now) == 0 && now.st_dev == m_dev && now.st_ino == m_ino) return Read::More;
  // The name holds another file now (or none yet). Nothing more is written
  // to the old one once it was moved, but a line may have landed between
  // the read above and the move.
  ReadToEnd(out);
  close(m_fd);
  m_fd = -1;
  return Read::Ended;
}

void CFileFollower::Wait(int timeoutMs) {
  std::vector<char> ready;
  if (m_inotify.Fd() < 0) {
    PollReadable({}, timeoutMs, ready);
    return;
  }
  if (PollReadable({m_inotify.Fd()}, timeoutMs, ready) > 0) {
    char buf[4096];
    int err = 0;
    while (m_inotify.Read(buf, sizeof buf, err) > 0) {
    }
  }
}
