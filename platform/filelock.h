// CFileLock: an flock on a file that exists only while it is held. The
// holder removes the file when it lets go, and every taker checks after
// locking that the path still names the file it locked, so lock files do
// not pile up and a removed one never lets two holders in. The file must be
// a regular file with one link (no symbolic link, FIFO or device).
#pragma once

#include <sys/types.h>

#include <string>

class CFileLock {
 public:
  enum class Result { Locked, Busy, Unusable };

  CFileLock() = default;
  ~CFileLock();
  CFileLock(const CFileLock&) = delete;
  CFileLock& operator=(const CFileLock&) = delete;

  // One non-blocking attempt; a missing file is created with `mode` (umask
  // ignored). Unusable: the file cannot be opened or is not a plain file
  // (Problem() says why). Locked again while held.
  Result TryLock(const std::string& path, unsigned mode);
  // Removes the file and lets go; nothing when not held.
  void Release();
  bool Held() const { return m_fd >= 0; }
  // The descriptor of the held file (for the owner's stamp), else -1.
  int Fd() const { return m_fd; }
  const std::string& Problem() const { return m_problem; }

 private:
  int m_fd = -1;
  std::string m_path;
  std::string m_problem;
};

// Whether some process holds an flock on the file at `path`, as the kernel
// lists them in /proc/locks; works for files the caller cannot open.
bool IsFileFlocked(const std::string& path);
