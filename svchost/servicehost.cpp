// The host as a systemd service: sd_notify for its states, signals for its
// control codes, pidfds to watch the program it keeps running.
#include "svchost/servicehost.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "svchost/childenv.h"
#include "svchost/controlcode.h"

// Runs one event loop that keeps the programs in the slot table alive. Run calls Setup, reports
// readiness and launches the slots, then passes each epoll event to HandleControl, OnProgramEnded
// or OnRestartDue. A death goes through OnProgramEnded to OnRestartDue, at once or by way of the
// slot's timer, and from there to LaunchProgram. The slot's pid is what these paths share: a
// positive value means a child not yet reaped, and whoever reaps it sets it back to -1 and closes
// the pidfd.
extern char** environ;

namespace {

using std::chrono::milliseconds;

// How long a program has to end after SIGTERM before it is killed.
constexpr int kStopGraceMs = 2000;
// A restart by the monitor that fails is tried again this much later.
constexpr milliseconds kRetryAfterFailedStart = std::chrono::seconds(60);

constexpr uint64_t kTagSignal = 0;
constexpr uint64_t kTagPidFd = 1;
constexpr uint64_t kTagTimer = 2;

// glibc's own wrappers lack C linkage in C++ on this release.
int PidFdOpen(pid_t pid) { return int(syscall(SYS_pidfd_open, pid, 0u)); }
int PidFdSignal(int pidFd, int signo) { return int(syscall(SYS_pidfd_send_signal, pidFd, signo, nullptr, 0u)); }

// The tag fills the upper 32 bits and the slot index the lower: the timer of slot 0 is
// 0x200000000. Run splits the key the same way.
uint64_t EpollKey(uint64_t tag, size_t slot) { return (tag << 32) | slot; }

// glibc determines SIGRTMIN and SIGRTMAX at run time, so the range is walked rather than listed.
void FillSignalSet(sigset_t* set) {
  sigemptyset(set);
  for (int s : {SIGTERM, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(set, s);
}

std::string HomeOfUser() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// Blocks until the child ends and reaps it. Only an interrupted wait is repeated; after any other
// failure info stays zeroed.
void WaitForChild(pid_t pid, siginfo_t* info) {
  std::memset(info, 0, sizeof *info);
  while (waitid(P_PID, pid, info, WEXITED) != 0 && errno == EINTR) {
  }
}

}  // namespace

void CFd::Reset(int fd) {
  if (m_fd >= 0) close(m_fd);
  m_fd = fd;
}

CServiceHost::CServiceHost(std::string programDir) : m_strProgramDir(std::move(programDir)) {
  // The table must keep its size once running: epoll keys hold slot indexes, and the methods hold
  // references into the vector.
  m_slots.resize(1);
  m_slots[0].name = "Orvane";
}

bool CServiceHost::Setup() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  m_childEnv = ChildEnvironment(env, HomeOfUser());

  sigset_t set;
  FillSignalSet(&set);
  // Blocking comes before anything is launched or read: an unblocked SIGTERM would take its
  // default action and end the host without StopAll. Blocked signals stay pending until the
  // signalfd delivers them.
  if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return false;
  // Non-blocking, so the read loop in Run ends once no signal is left.
  m_signalFd = CFd(signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  m_epoll = CFd(epoll_create1(EPOLL_CLOEXEC));
  if (!m_signalFd || !m_epoll) return false;
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = EpollKey(kTagSignal, 0);
  if (epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_signalFd.Get(), &ev) != 0) return false;
  for (size_t i = 0; i < m_slots.size(); ++i) {
    m_slots[i].timerFd = CFd(timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!m_slots[i].timerFd) return false;
    ev.data.u64 = EpollKey(kTagTimer, i);
    if (epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, m_slots[i].timerFd.Get(), &ev) != 0) return false;
  }
  return true;
}

bool CServiceHost::Run() {
  if (!std::getenv("NOTIFY_SOCKET")) {
    std::fprintf(stderr, "StartServiceCtrlDispatcher failed, error code = %d\n", ENOTCONN);
    return false;
  }
  if (!Setup()) {
    std::fprintf(stderr, "RegisterServiceCtrlHandler failed, error code = %d\n", errno);
    return true;
  }
  m_state = EState::Running;
  ReportStatus();
  LaunchAll();

  while (m_state != EState::Stopped) {
    epoll_event events[8];
    const int n = epoll_wait(m_epoll.Get(), events, 8, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "epoll_wait failed, error code = %d\n", errno);
      HandleControl(SERVICE_CONTROL_STOP);
      break;
    }
    // After a stop the rest of the batch is dropped, so a late timer or pidfd event cannot launch
    // a program again.
    for (int k = 0; k < n && m_state != EState::Stopped; ++k) {
      const uint64_t tag = events[k].data.u64 >> 32;
      const size_t slot = events[k].data.u64 & 0xffffffffu;
      if (tag == kTagSignal) {
        signalfd_siginfo si{};
        // One epoll event can stand for several pending signals, so they are all drained here.
        while (read(m_signalFd.Get(), &si, sizeof si) == sizeof si && m_state != EState::Stopped)
          HandleControl(ControlCodeForSignal(int(si.ssi_signo), SIGRTMIN, SIGRTMAX));
      } else if (tag == kTagPidFd) {
        // A stop earlier in this batch may already have reaped the program.
        if (slot < m_slots.size() && m_slots[slot].pid > 0) OnProgramEnded(slot);
      } else if (tag == kTagTimer) {
        uint64_t expirations = 0;
        // Setting a timerfd clears its expirations. If a control code earlier in the batch
        // disarmed the timer, this read fails and the outdated restart is skipped.
        if (read(m_slots[slot].timerFd.Get(), &expirations, sizeof expirations) == sizeof expirations)
          OnRestartDue(slot);
      }
    }
  }
  return true;
}

bool CServiceHost::LaunchProgram(size_t i) {
  CProgramSlot& slot = m_slots[i];
  const std::string path = m_strProgramDir + "/" + slot.name;
  // The argument and environment arrays are built before fork, so the child allocates nothing.
  // They point into the slot and m_childEnv, which must not change until execve.
  std::vector<char*> argv{slot.name.data(), nullptr};
  std::vector<char*> envp;
  for (std::string& e : m_childEnv) envp.push_back(e.data());
  envp.push_back(nullptr);

  int errPipe[2];
  // The pipe tells whether execve worked. Success closes the child's write end through
  // close-on-exec and the parent reads 0 bytes; failure sends the errno through it.
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "Failed to start program '%s', error code = %d\n", slot.name.c_str(), errno);
    return false;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // The program must not start with our blocked control signals, and
    // sees none of our descriptors beyond standard input, output and error.
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives execve, so it has to be cleared here.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Descriptors from 3 up are marked close-on-exec instead of closed, because errPipe[1] is
    // still needed if execve fails.
    syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    execve(path.c_str(), argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] ssize_t w = write(errPipe[1], &error, sizeof error);
    _exit(127);
  }
  // Saved now, because the close below may overwrite errno.
  const int forkError = errno;
  // The parent's copy must go before the read, which would otherwise never see the end of the
  // pipe.
  close(errPipe[1]);
  if (pid < 0) {
    close(errPipe[0]);
    std::fprintf(stderr, "Failed to start program '%s', error code = %d\n", slot.name.c_str(), forkError);
    return false;
  }
  int execError = 0;
  ssize_t n;
  while ((n = read(errPipe[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
  }
  close(errPipe[0]);
  siginfo_t info;
  if (n > 0) {
    // The child exits right after reporting; reaping it here leaves no zombie.
    WaitForChild(pid, &info);
    std::fprintf(stderr, "Failed to start program '%s', error code = %d\n", slot.name.c_str(), execError);
    return false;
  }
  // The child has not been reaped, so its pid cannot have been reused and the pidfd refers to this
  // very process.
  CFd pidFd(PidFdOpen(pid));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = EpollKey(kTagPidFd, i);
  if (!pidFd || epoll_ctl(m_epoll.Get(), EPOLL_CTL_ADD, pidFd.Get(), &ev) != 0) {
    // Unwatched, it could not be restarted: better not to keep it.
    const int error = errno;
    kill(pid, SIGKILL);
    WaitForChild(pid, &info);
    std::fprintf(stderr, "Failed to start program '%s', error code = %d\n", slot.name.c_str(), error);
    return false;
  }
  // The slot is filled only once the program runs and is watched; the earlier returns leave it
  // without a pid.
  slot.pid = pid;
  slot.pidFd = std::move(pidFd);
  slot.started = std::chrono::steady_clock::now();
  return true;
}

void CServiceHost::StopProgram(size_t i) {
  if (i >= m_slots.size()) return;
  CProgramSlot& slot = m_slots[i];
  const itimerspec disarm{};
  // Disarming comes before the pid check, since a slot waiting for a delayed restart has no
  // program but would still launch one later.
  timerfd_settime(slot.timerFd.Get(), 0, &disarm, nullptr);
  if (slot.pid <= 0) return;
  PidFdSignal(slot.pidFd.Get(), SIGTERM);
  pollfd p{slot.pidFd.Get(), POLLIN, 0};
  int r;
  // A pidfd becomes readable when its process ends; a result of 0 means the grace period ran out.
  while ((r = poll(&p, 1, kStopGraceMs)) < 0 && errno == EINTR) {
  }
  if (r == 0) {
    std::fprintf(stderr, "Process %zu did not end within %d ms of SIGTERM; killing it\n", i, kStopGraceMs);
    PidFdSignal(slot.pidFd.Get(), SIGKILL);
  }
  siginfo_t info;
  // Reaping here keeps a requested stop away from OnProgramEnded, so it does not count as a quick
  // death.
  WaitForChild(slot.pid, &info);
  slot.pid = -1;
  slot.pidFd.Reset();
}

void CServiceHost::StopAll() {
  // Goes from the last slot to the first; testing before the decrement keeps the unsigned index
  // from wrapping, even for an empty table.
  for (size_t i = m_slots.size(); i-- > 0;) StopProgram(i);
}

void CServiceHost::LaunchAll() {
  for (size_t i = 0; i < m_slots.size(); ++i) {
    m_slots[i].policy.Reset();
    LaunchProgram(i);
  }
}

void CServiceHost::OnProgramEnded(size_t i) {
  CProgramSlot& slot = m_slots[i];
  // The event may be stale: a control code earlier in the same batch can
  // have replaced the program, and the new one is still running.
  siginfo_t info{};
  // With WNOHANG, waitid also succeeds when nothing has ended; the zeroed si_pid tells the two
  // cases apart.
  if (waitid(P_PID, slot.pid, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) return;
  const auto ran = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - slot.started);
  slot.pid = -1;
  slot.pidFd.Reset();
  // si_status is an exit code for CLD_EXITED and a signal number otherwise.
  if (info.si_code == CLD_EXITED)
    std::fprintf(stderr, "Process %zu ended with exit code %d after %lld ms\n", i, info.si_status,
                 static_cast<long long>(ran.count()));
  else
    std::fprintf(stderr, "Process %zu ended by signal %d after %lld ms\n", i, info.si_status,
                 static_cast<long long>(ran.count()));
  const milliseconds delay = slot.policy.OnEnded(ran);
  if (delay == milliseconds::zero()) {
    OnRestartDue(i);
    return;
  }
  std::fprintf(stderr, "Process %zu ended %d times in a row within %lld s of its start; restarting it in %lld ms\n",
               i, slot.policy.QuickDeaths(),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(CRestartPolicy::kQuickRun).count()),
               static_cast<long long>(delay.count()));
  ArmRestart(i, delay);
}

void CServiceHost::OnRestartDue(size_t i) {
  // A slot that already has a program is left alone, so it never gets a second one.
  if (m_slots[i].pid > 0) return;
  if (LaunchProgram(i)) std::fprintf(stderr, "Restarted process %zu\n", i);
  else ArmRestart(i, kRetryAfterFailedStart);
}

void CServiceHost::ArmRestart(size_t i, milliseconds delay) {
  itimerspec due{};
  due.it_value.tv_sec = delay.count() / 1000;
  // 1500 ms becomes 1 s and 500000000 ns; tv_nsec has to stay below one second.
  due.it_value.tv_nsec = (delay.count() % 1000) * 1000000;
  // An all-zero it_value would disarm the timer instead of firing at once.
  if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
  timerfd_settime(m_slots[i].timerFd.Get(), 0, &due, nullptr);
}

void CServiceHost::HandleControl(int code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Set before StopAll so that both loops in Run end when control returns to them.
      m_state = EState::Stopped;
      StopAll();
      break;
    case SERVICE_CONTROL_PAUSE:
      // Only the reported state changes; programs keep running and restarts go on.
      m_state = EState::Paused;
      break;
    case SERVICE_CONTROL_CONTINUE:
      m_state = EState::Running;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      break;
    default: {
      int slot = 0;
      const ESlotAction action = SlotActionForCode(code, int(m_slots.size()), &slot);
      if (action == ESlotAction::RestartOne) {
        StopProgram(size_t(slot));
        // A requested restart starts with a clean count, so earlier quick deaths do not delay the
        // next one.
        m_slots[size_t(slot)].policy.Reset();
        LaunchProgram(size_t(slot));
      } else if (action == ESlotAction::RestartAll) {
        StopAll();
        LaunchAll();
      } else if (code < 128 || code > 255) {
        // Reached, for example, by code 0 from an unmapped signal. Codes 128 to 255 that name no
        // slot pass silently: with one slot, 131 does nothing.
        std::fprintf(stderr, "Unrecognized opcode %d\n", code);
      }
      break;
    }
  }
  ReportStatus();
}

void CServiceHost::ReportStatus() {
  std::string message;
  switch (m_state) {
    case EState::StartPending: message = "STATUS=Starting"; break;
    case EState::Running:
      // READY=1 goes out only once; a later continue sends the status text alone.
      message = m_bReadySent ? "STATUS=Running" : "READY=1\nSTATUS=Running";
      m_bReadySent = true;
      break;
    case EState::Paused: message = "STATUS=Paused"; break;
    case EState::Stopped: message = "STOPPING=1\nSTATUS=Stopped"; break;
  }
  // The first argument 0 keeps NOTIFY_SOCKET in the environment, which later reports need.
  const int r = sd_notify(0, message.c_str());
  if (r < 0) std::fprintf(stderr, "SetServiceStatus failed, error code = %d\n", -r);
}
