// The all-users mutex: an flock on /run/lock/Orvane_AllUsers.<id> (/tmp when
// /run/lock is not writable), where <id> is a short hash of the all-users
// settings directory, so instances that share those settings coordinate and
// separate test trees do not. The owner stamps its pid into the file; a lock
// whose file names a pid that no longer runs was abandoned by its owner.
#pragma once

#include <string>

class CAllUsersMutex {
 public:
  enum class Result { Acquired, Abandoned, Busy, Failed };

  CAllUsersMutex() = default;
  ~CAllUsersMutex();
  CAllUsersMutex(const CAllUsersMutex&) = delete;
  CAllUsersMutex& operator=(const CAllUsersMutex&) = delete;

  // Opens (or creates, mode 0666) the lock file; false when neither place works.
  bool Create(const std::string& allUsersDir);
  // One non-blocking attempt. Abandoned means the lock is now ours but its
  // previous owner died holding it; the next attempt then reports Acquired.
  Result TryAcquire();
  const std::string& Path() const { return m_path; }

  static std::string LockFileName(const std::string& allUsersDir);

 private:
  int m_fd = -1;
  bool m_bOwned = false;
  long m_nDeadAtOpen = 0;
  std::string m_path;
};
