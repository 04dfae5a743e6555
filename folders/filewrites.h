// CFileWrites: when the directory watcher reports a file's writes. A file's
// writes are one change, reported when its writer is done: at the close of
// a file opened for writing, or, for a file its writer keeps open (a log),
// once the writes pause for a window. A file reported within the window
// before has its next change held to the window's trailing edge, so a
// flurry is reported at most once a window and its last state always. A new
// file's first write and the metadata it gets while it is made fold into its
// addition, up to the close. Pure: the worker feeds it records and the time.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

class CFileWrites {
 public:
  // What a report holds.
  enum : unsigned { kWritten = 1, kMetadata = 2 };
  static constexpr uint64_t kWindowMs = 1000;
  // A file written without a pause is still reported this often.
  static constexpr uint64_t kLongestHoldMs = 5000;

  // Each returns the changes to report now, 0 for none (or held).
  void Created(int wd, const std::string& name, uint64_t now);
  void Written(int wd, const std::string& name, uint64_t now);
  unsigned Closed(int wd, const std::string& name, uint64_t now);
  unsigned Metadata(int wd, const std::string& name, uint64_t now);
  void Removed(int wd, const std::string& name);
  void Moved(int fromWd, const std::string& from, int toWd, const std::string& to);
  void DirectoryGone(int wd);

  // Milliseconds until something is due, -1 when nothing waits.
  int NextDueMs(uint64_t now) const;
  // Reports everything due by now.
  void TakeDue(uint64_t now, const std::function<void(int wd, const std::string& name, unsigned changes)>& report);
  size_t Size() const;

 private:
  struct CState {
    uint64_t firstWrite = 0, lastWrite = 0, reported = 0, created = 0;
    uint64_t queued = 0;  // due time of its earliest queue entry, 0 for none
    unsigned pending = 0;
    bool writing = false;  // unreported writes, no close yet
    bool hasReported = false;
    bool isNew = false;  // created, its first write not yet done
  };
  struct CDue {
    uint64_t due;
    int wd;
    std::string name;
    bool operator>(const CDue& o) const { return due > o.due; }
  };
  CState* Find(int wd, const std::string& name);
  static uint64_t DueOf(const CState& s);
  // Reports now when due, else queues the state for when it is.
  unsigned Settle(int wd, const std::string& name, CState& s, uint64_t now);
  unsigned Take(CState& s, uint64_t now);
  void Queue(int wd, const std::string& name, CState& s, uint64_t due);

  std::unordered_map<int, std::unordered_map<std::string, CState>> m_files;
  std::priority_queue<CDue, std::vector<CDue>, std::greater<CDue>> m_queue;
};
