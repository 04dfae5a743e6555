// CProcessMonitor: the worker thread behind the process rules that wait for
// a process to stop responding (type 2) or to use all available CPU
// (type 3). Every 5 seconds it takes one snapshot of /proc, matches each
// process's module base name (the file name of /proc/N/exe) against every
// monitor rule, pings the first pingable X11 window of a matched process of
// a type-2 rule, samples the CPU use of every matched process, and posts
// WM_PROCESS_EVENT (pid, 2) or (pid, 3) to the main window. It ends when the
// application's ShutdownEvent or SettingsChangeEvent is set.
//
// The rule fields it needs are copied when it starts: the rule list only
// changes while no monitor runs, and the copy keeps the thread's data its
// own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/matchpattern.h"
#include "engine/orvanecore.h"
#include "platform/event.h"

class CX11PingClient;

struct CMonitorRule {
  std::string name;  // match string 0
  int option = 0;
  int type = 2;
};

// CPU use of one process between two samples: processor time (utime +
// stime) against the monotonic clock, both in 100-ns units.
class CCpuSampler {
 public:
  explicit CCpuSampler(int pid) : m_pid(pid) {}
  int Pid() const { return m_pid; }
  // Percent of one processor since the previous sample, truncated; 0 for
  // the first sample, a negative result, or no time passed. Above 100 on
  // several processors.
  int Sample(uint64_t counter, uint64_t time);

  bool m_bSeen = true;

 private:
  int m_pid;
  bool m_bFirst = true;
  uint64_t m_prevCounter = 0;
  uint64_t m_prevTime = 0;
};

class CProcessMonitor {
 public:
  static constexpr int kPassIntervalMs = 5000;
  static constexpr int kHangTimeoutMs = 5000;
  static constexpr int kHighCpuPercent = 90;

  CProcessMonitor(COrvaneCore* app, std::vector<CMonitorRule> rules, std::string procRoot = "/proc");
  ~CProcessMonitor();  // stops and joins the thread
  CProcessMonitor(const CProcessMonitor&) = delete;
  CProcessMonitor& operator=(const CProcessMonitor&) = delete;

  void Start();
  // Waits until the thread has ended (after one of the events was set).
  void Join();
  bool Running() const { return m_thread.joinable(); }

  // One rule pass and one CPU pass (the thread's body; tests and the
  // benchmark call it directly on a monitor that was not started).
  void RunPass();
  size_t SamplerCount() const { return m_samplers.size(); }

 private:
  void ThreadMain();
  bool NameMatches(size_t ruleIndex, const std::string& baseName, const std::wstring& wideName);
  void TestHang(int pid);
  bool ReadCpuCounter(int pid, uint64_t& counter) const;

  COrvaneCore* m_pApp;
  std::vector<CMonitorRule> m_rules;
  std::vector<std::wstring> m_wideNames;  // of m_rules
  std::vector<CMatchPattern> m_patterns;  // of m_rules, for regular-expression names
  std::vector<bool> m_patternOk;
  CMatchContext m_matchContext;           // thread-owned
  std::string m_procRoot;
  CEvent m_stop{CEvent::Reset::Manual};  // our own, for destruction
  std::thread m_thread;
  // Thread-owned:
  std::vector<CCpuSampler> m_samplers;
  std::unique_ptr<CX11PingClient> m_pX11;
  std::vector<std::pair<int, uint32_t>> m_windows;  // this pass's pingable windows
  bool m_bWindowsRead = false;
};
