// The monitor's passes: snapshot, matching, hang test, CPU samples.
#include "wmi/processmonitor.h"

#include <cstdlib>

#include "platform/procfs.h"
#include "platform/textconv.h"
#include "platform/threadname.h"
#include "platform/x11.h"
#include "wmi/providers/provider_proc.h"

// Watches processes for hangs and high CPU use in repeated passes over procfs. RunPass takes a
// snapshot, matches it against the rules, lets TestHang ping windows for type-2 rules, and then
// feeds the processor time from ReadCpuCounter to one CCpuSampler per matched process; findings
// leave as posted messages. Samplers outlive a pass because a percentage needs two readings, while
// the window list is read at most once per pass. ThreadMain repeats this until an event is set.
int CCpuSampler::Sample(uint64_t counter, uint64_t time) {
  if (m_bFirst) {
    m_bFirst = false;
    m_prevCounter = counter;
    m_prevTime = time;
    return 0;
  }
  // The signed casts turn a counter lower than the last one into a negative difference, which ends
  // as 0, instead of a huge unsigned one. With 37,500,000 units used in 50,000,000 the result is
  // 75.
  const double dc = static_cast<double>(static_cast<int64_t>(counter - m_prevCounter));
  const double dt = static_cast<double>(static_cast<int64_t>(time - m_prevTime));
  m_prevCounter = counter;
  m_prevTime = time;
  if (dt <= 0) return 0;
  const double percent = dc / dt * 100.0;
  return percent > 0 ? static_cast<int>(percent) : 0;
}

CProcessMonitor::CProcessMonitor(COrvaneCore* app, std::vector<CMonitorRule> rules, std::string procRoot)
    : m_pApp(app), m_rules(std::move(rules)), m_procRoot(std::move(procRoot)) {
  m_patterns.resize(m_rules.size());
  for (size_t i = 0; i < m_rules.size(); ++i) {
    m_wideNames.push_back(Utf8ToWide(m_rules[i].name));
    // A name that does not compile as an expression never matches.
    m_patternOk.push_back((m_rules[i].option & OPT_REGEX_BASE) && m_patterns[i].Parse(m_rules[i].name, false) == MATCH_OK);
  }
}

CProcessMonitor::~CProcessMonitor() {
  // m_stop ends the thread even when neither application event is set. Without the join,
  // destroying a joinable std::thread would terminate the program.
  m_stop.Set();
  Join();
}

void CProcessMonitor::Start() {
  if (!m_thread.joinable()) m_thread = std::thread([this] { ThreadMain(); });
}

void CProcessMonitor::Join() {
  if (m_thread.joinable()) m_thread.join();
}

void CProcessMonitor::ThreadMain() {
  SetCurrentThreadName("wmi-monitor");
  for (;;) {
    RunPass();
    if (WaitForAnyEvent({&m_pApp->m_shutdownEvent, &m_pApp->m_settingsChangeEvent, &m_stop}, kPassIntervalMs) >= 0)
      break;
  }
  m_samplers.clear();
  m_pX11.reset();
}

bool CProcessMonitor::NameMatches(size_t ruleIndex, const std::string& baseName, const std::wstring& wideName) {
  const CMonitorRule& rule = m_rules[ruleIndex];
  if (rule.option & OPT_REGEX_BASE)
    return m_patternOk[ruleIndex] && m_patterns[ruleIndex].Match(baseName, m_matchContext);
  return WideCompareNoCase(m_wideNames[ruleIndex], wideName, std::wstring::npos) == 0;
}

void CProcessMonitor::TestHang(int pid) {
  if (!m_bWindowsRead) {
    // Set before the display is tested, so a missing display or a failed connection is not tried
    // again for each process of the same pass.
    m_bWindowsRead = true;
    m_windows.clear();
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return;
    if (!m_pX11 || !m_pX11->Connected()) m_pX11 = std::make_unique<CX11PingClient>();
    if (m_pX11->Connected()) m_windows = m_pX11->PingableWindows();
  }
  for (const auto& [wpid, window] : m_windows) {
    if (wpid != pid) continue;
    const auto r = m_pX11->Ping(window, kHangTimeoutMs,
                                {m_pApp->m_shutdownEvent.Fd(), m_pApp->m_settingsChangeEvent.Fd(), m_stop.Fd()});
    if (r == CX11PingClient::PingResult::NoAnswer) m_pApp->PostMessage(WM_PROCESS_EVENT, static_cast<uintptr_t>(pid), 2);
    return;
  }
}

bool CProcessMonitor::ReadCpuCounter(int pid, uint64_t& counter) const {
  std::string stat;
  CProcStat st;
  if (!ReadProcFile(m_procRoot + "/" + std::to_string(pid) + "/stat", stat) || !ParseProcStat(stat, st)) return false;
  const uint64_t ticks = st.utime + st.stime;
  const uint64_t perSecond = static_cast<uint64_t>(ClockTicksPerSecond());
  // Whole seconds and the remainder are scaled apart to keep the products small: 250 ticks at 100
  // per second give 20,000,000 + 5,000,000 units.
  counter = ticks / perSecond * 10000000ull + ticks % perSecond * 10000000ull / perSecond;
  return true;
}

void CProcessMonitor::RunPass() {
  // One snapshot serves every rule of the pass: each rule sees the same
  // processes it would have found in a snapshot of its own.
  struct Proc {
    int pid;
    std::string name;
    std::wstring wideName;
  };
  std::vector<Proc> procs;
  std::vector<int> pids;
  if (ListNumericEntries(m_procRoot, pids)) {
    procs.reserve(pids.size());
    for (int pid : pids) {
      std::string exe;
      // A process whose executable cannot be read is skipped, like one that
      // cannot be opened.
      if (ReadSymlink(m_procRoot + "/" + std::to_string(pid) + "/exe", exe)) {
        std::string name = ExeBaseName(exe);
        std::wstring wide = Utf8ToWide(name);
        procs.push_back({pid, std::move(name), std::move(wide)});
      }
    }
  }
  m_bWindowsRead = false;

  for (size_t r = 0; r < m_rules.size(); ++r) {
    const CMonitorRule& rule = m_rules[r];
    for (const Proc& p : procs) {
      if (!NameMatches(r, p.name, p.wideName)) continue;
      if (rule.type == 2) TestHang(p.pid);
      bool known = false;
      for (CCpuSampler& s : m_samplers) {
        if (s.Pid() == p.pid) {
          s.m_bSeen = true;
          known = true;
          break;
        }
      }
      // A new sampler starts with m_bSeen set, so it survives the erase below. Its first sample
      // only gives 0, so high CPU use is reported from the next pass at the earliest.
      if (!known) m_samplers.emplace_back(p.pid);
    }
  }

  // A process that matched no rule in this pass loses its sampler before any reading, so a pid
  // that matches again later starts afresh.
  std::erase_if(m_samplers, [](const CCpuSampler& s) { return !s.m_bSeen; });
  for (CCpuSampler& s : m_samplers) {
    uint64_t counter = 0;
    // A process that ended since the snapshot gives no sample.
    if (ReadCpuCounter(s.Pid(), counter) && s.Sample(counter, MonotonicTime100ns()) > kHighCpuPercent)
      m_pApp->PostMessage(WM_PROCESS_EVENT, static_cast<uintptr_t>(s.Pid()), 3);
    // Cleared after use, so the process must match again in the next pass to keep its sampler.
    s.m_bSeen = false;
  }
}
