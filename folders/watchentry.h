// CWatchEntry: one watched directory of a CDirWatcher. The request fields
// (state, done flag, last error) are shared between the main thread and the
// worker under m_lock; the inotify bookkeeping belongs to the worker alone.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>

#include "folders/dirwatcher.h"

enum : int {
  WATCH_STATE_CREATED = 0,
  WATCH_STATE_START_REQUESTED = 1,
  WATCH_STATE_STOP_REQUESTED = 2,
  WATCH_STATE_STOPPING = 3,
  WATCH_STATE_LISTENING = 5,
};

class CWatchEntry {
 public:
  CWatchEntry(std::shared_ptr<CHandlerProxy> proxy, std::string directory, uint32_t filter, bool subtree)
      : m_proxy(std::move(proxy)), m_directory(std::move(directory)), m_dwFilter(filter), m_bSubtree(subtree) {}

  const std::shared_ptr<CHandlerProxy> m_proxy;
  const std::string m_directory;
  const uint32_t m_dwFilter;
  const bool m_bSubtree;

  std::mutex m_lock;
  std::condition_variable m_done;
  bool m_bDone = false;
  int m_nState = WATCH_STATE_CREATED;
  int m_nLastError = 0;

  // Worker only.
  std::unordered_set<int> m_wds;
  bool m_bFailed = false;
  uint64_t m_rootDevice = 0, m_rootInode = 0;  // what the folder was when its watch began
  bool m_bLimitLogged = false;  // the watch limit was reported for this folder
};
