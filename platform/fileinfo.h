// File-system queries of the folder watching: directory listings with the
// times and attributes a folder snapshot records, and whether another
// process has a file open.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Attribute bits in the form the snapshots compare.
enum : uint32_t { FATTR_READONLY = 0x01, FATTR_HIDDEN = 0x02, FATTR_ARCHIVE = 0x20 };

struct CFileInfo {
  std::string name;
  bool isDir = false;
  uint64_t size = 0;
  uint32_t attributes = 0;
  // Nanoseconds since the epoch; creation is the birth time where the file
  // system keeps one, else 0.
  int64_t creationTime = 0;
  int64_t accessTime = 0;
  int64_t writeTime = 0;
};

// The file system and inode a path names now (following links); false when
// it cannot be read. A folder that another file system was mounted over, or
// unmounted from under, names another one.
bool FileIdentity(const std::string& path, uint64_t& device, uint64_t& inode);
// A descriptor that polls with POLLPRI whenever this process's mount table
// changes (/proc/self/mountinfo); -1 when it cannot be opened. The caller
// closes it.
int OpenMountTableWatch();

// stat() follows symbolic links: a link to a directory is a directory.
bool IsDirectory(const std::string& path);
bool PathPresent(const std::string& path);
// Lists dir without "." and "..", in no particular order. Symbolic links are
// described as themselves (never followed). False when dir can't be read.
bool ListDirectory(const std::string& dir, std::vector<CFileInfo>& out);
struct CDirName {
  std::string name;
  bool isDir = false;  // a real directory, not a link to one
};
// Names in dir without "." and ".."; cheaper than ListDirectory.
bool ListNames(const std::string& dir, std::vector<CDirName>& out);

// A number that changes whenever a directory entry's content or attributes
// do (its status-change time and size, never following a link); 0 when it
// cannot be read. The folder watcher keeps one per name, so that a rescan
// can tell which files changed while their events were lost.
uint64_t ChangeStamp(const std::string& path);
struct CDirStamp {
  std::string name;
  bool isDir = false;
  uint64_t stamp = 0;
};
// Names in dir with their change stamps. False when dir can't be read.
bool ListNameStamps(const std::string& dir, std::vector<CDirStamp>& out);

enum class FileLock { Unlocked, Locked, Missing };
// Locked while any other descriptor of the file is open: a write lease can
// only be taken then. Where the lease is not allowed (another owner, a file
// system without leases) the other processes' descriptors under /proc are
// looked at instead.
FileLock ProbeFileLock(const std::string& path);
// The /proc part alone: does a process other than this one hold it open?
bool OtherProcessHasOpen(const std::string& path);
