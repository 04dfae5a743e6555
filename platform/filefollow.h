// Reading a file as it grows, by its name: when the name comes to hold
// another file (a log moved aside and started again) the rest of the old
// file is read first and the caller is told, then the new file from its
// start. A file cut short is read again from its start. Waits sleep on
// inotify over the file's folder, with a time-out as a net.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/inotify.h"

class CFileFollower {
 public:
  explicit CFileFollower(std::string path);
  ~CFileFollower();
  CFileFollower(const CFileFollower&) = delete;
  CFileFollower& operator=(const CFileFollower&) = delete;

  enum class Read {
    Missing,  // the name holds no regular file that can be read (yet)
    More,     // out holds what was written since the last call
    Ended,    // out holds the rest of the file the name held: the next call
              // reads the file it holds now (or the same one cut short)
              // from its start
  };
  Read ReadNew(std::string& out);
  // Sleeps until something in the file's folder changes or timeoutMs passes.
  void Wait(int timeoutMs);

 private:
  bool OpenPath();
  void ReadToEnd(std::string& out);

  std::string m_path;
  int m_fd = -1;
  off_t m_offset = 0;
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  CInotify m_inotify;
};
