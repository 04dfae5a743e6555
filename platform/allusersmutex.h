// The all-users mutex. Root's instances (the service host's among them) lock
// /run/Orvane/AllUsers.<id>, a file only root can create or open, so no
// ordinary user can take or block their role. Ordinary users' instances
// share /run/lock/Orvane_AllUsers.<id> (/tmp when /run/lock is not
// writable), and only while no root instance holds its lock: an instance of
// an ordinary user that holds the role gives it up when root's appears. <id>
// is a short hash of the all-users settings directory, so instances that
// share those settings coordinate and separate test trees do not. A lock file
// that is not a plain file anyone may use (another user made it 0600, a link,
// a FIFO) is Unusable: reported, never a reason to stop. The holder stamps
// its pid into the file; a lock whose file names a pid that no longer runs
// was abandoned by its owner. Lock files are removed by their holder.
#pragma once

#include <string>

#include "platform/filelock.h"

class CAllUsersMutex {
 public:
  enum class Result { Acquired, Abandoned, Busy, Unusable, Failed };

  static constexpr const char* kRootLockDir = "/run/Orvane";

  CAllUsersMutex() = default;
  CAllUsersMutex(const CAllUsersMutex&) = delete;
  CAllUsersMutex& operator=(const CAllUsersMutex&) = delete;

  // Chooses the lock of this instance (root's when asRoot); false when no
  // place for it works.
  bool Create(const std::string& allUsersDir, bool asRoot);
  // One non-blocking attempt. Abandoned means the lock is now ours but its
  // previous owner died holding it; the next attempt then reports Acquired.
  Result TryAcquire();
  // Held by an ordinary user's instance while a root instance holds root's
  // lock: the role belongs to root.
  bool ShouldYield() const;
  void Release() { m_lock.Release(); }
  const std::string& Path() const { return m_path; }
  const std::string& Problem() const { return m_lock.Problem(); }

  static std::string LockFileName(const std::string& allUsersDir);
  static std::string RootLockPath(const std::string& allUsersDir);

 private:
  CFileLock m_lock;
  bool m_bRoot = false;
  long m_nDeadAtOpen = 0;
  std::string m_path;
  std::string m_rootPath;
};
