// The kernel calls behind the directory watcher: one inotify descriptor and
// its records. The worker's doorbell and epoll set are in platform/wakeup.h.
// Record parsing takes bytes, so tests feed it captured or made-up batches.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// inotify mask bits, so that callers need no kernel header.
enum : uint32_t {
  INO_ACCESS = 0x00000001,
  INO_MODIFY = 0x00000002,
  INO_ATTRIB = 0x00000004,
  INO_CLOSE_WRITE = 0x00000008,
  INO_MOVED_FROM = 0x00000040,
  INO_MOVED_TO = 0x00000080,
  INO_CREATE = 0x00000100,
  INO_DELETE = 0x00000200,
  INO_DELETE_SELF = 0x00000400,
  INO_MOVE_SELF = 0x00000800,
  INO_UNMOUNT = 0x00002000,
  INO_Q_OVERFLOW = 0x00004000,
  INO_IGNORED = 0x00008000,
  INO_ONLYDIR = 0x01000000,
  INO_DONT_FOLLOW = 0x02000000,
  INO_EXCL_UNLINK = 0x04000000,
  INO_MASK_ADD = 0x20000000,
  INO_ISDIR = 0x40000000,
};

struct CInotifyRecord {
  int wd = -1;
  uint32_t mask = 0;
  uint32_t cookie = 0;
  std::string name;  // relative to the watched directory; empty for the directory itself
};

// Appends the complete records of one read to out; a record cut off by the
// end of the buffer, or whose length runs past it, ends the parse.
void ParseInotifyRecords(const char* buf, size_t len, std::vector<CInotifyRecord>& out);

// How many watches this user may hold: the user namespace's limit where the
// kernel keeps one, else fs.inotify.max_user_watches; -1 when neither reads.
long InotifyWatchLimit();

class CInotify {
 public:
  CInotify() = default;
  ~CInotify();
  CInotify(const CInotify&) = delete;
  CInotify& operator=(const CInotify&) = delete;

  // Non-blocking, close-on-exec. 0 or errno.
  int Open();
  int Fd() const { return m_fd; }
  // The watch descriptor, or -1 with err set. The same directory always
  // yields the same descriptor on one inotify instance; the mask replaces
  // the previous one.
  int AddWatch(const std::string& path, uint32_t mask, int& err);
  void RemoveWatch(int wd);
  // Bytes read, 0 when nothing is queued, -1 with err on failure.
  ssize_t Read(char* buf, size_t len, int& err);

 private:
  int m_fd = -1;
};
