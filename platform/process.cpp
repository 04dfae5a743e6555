// Starting children (away from our terminal, standard input from /dev/null,
// no inherited descriptors) for the instance's one CChildReaper to reap, and
// pidfd waits.
#include "platform/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>

extern char** environ;

namespace {

// Everything a child needs, built before it starts: until its exec it may
// only make system calls.
struct CPreparedSpawn {
  std::string program;
  std::vector<char*> argv;
  // Our environment's own strings, as they stand (the C library never
  // frees one while we may hold it), and the request's.
  std::vector<char*> envp;
};

bool Prepare(const CSpawnRequest& request, CPreparedSpawn& out) {
  if (request.argv.empty()) {
    errno = EINVAL;
    return false;
  }
  out.program = request.program.empty() ? FindOnPath(request.argv[0]) : request.program;
  if (out.program.empty()) {
    errno = ENOENT;
    return false;
  }
  out.argv.reserve(request.argv.size() + 1);
  for (const auto& a : request.argv) out.argv.push_back(const_cast<char*>(a.c_str()));
  out.argv.push_back(nullptr);
  // The request's names ("NAME" of "NAME=value"), which replace ours.
  std::vector<std::string_view> names;
  names.reserve(request.extraEnv.size());
  for (const auto& x : request.extraEnv) {
    const size_t n = x.find('=');
    if (n != std::string::npos) names.emplace_back(x.data(), n);
  }
  for (char** e = environ; e && *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    const std::string_view name(*e, eq ? size_t(eq - *e) : 0);
    if (!eq || std::find(names.begin(), names.end(), name) == names.end()) out.envp.push_back(*e);
  }
  for (const auto& x : request.extraEnv) out.envp.push_back(const_cast<char*>(x.c_str()));
  out.envp.push_back(nullptr);
  return true;
}

}  // namespace

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char buf[PATH_MAX];
  if (!getcwd(buf, sizeof buf)) return path;
  std::string out = buf;
  if (out.empty() || out.back() != '/') out += '/';
  return out + path;
}

size_t ArgumentSpace() {
  const long limit = sysconf(_SC_ARG_MAX);
  size_t room = limit > 0 ? size_t(limit) : size_t(128 * 1024);
  for (char** e = environ; e && *e; ++e) {
    const size_t used = std::strlen(*e) + 1 + sizeof(char*);
    room = room > used ? room - used : 0;
  }
  return room;
}

size_t ArgumentStringLimit() {
  const long page = sysconf(_SC_PAGESIZE);
  return 32 * size_t(page > 0 ? page : 4096);
}

std::string FindOnPath(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty entry is the working directory, as execvp has it.
    std::string candidate = end > start ? dirs.substr(start, end - start) + '/' : std::string("./");
    candidate += name;
    if (IsExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  return {};
}

namespace {

// System calls for the child before its exec: straight to the kernel, with
// the error as a negative result. It runs with the C library's thread state
// of the thread that started it, which may be running meanwhile, so it must
// not even set errno.
#if defined(__x86_64__)
__attribute__((no_sanitize("address", "thread", "undefined"))) inline long Sys(long n, long a = 0, long b = 0,
                                                                                long c = 0, long d = 0) {
  long ret;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(ret) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return ret;
}
constexpr bool kRawSyscalls = true;
#elif defined(__aarch64__)
__attribute__((no_sanitize("address", "thread", "undefined"))) inline long Sys(long n, long a = 0, long b = 0,
                                                                                long c = 0, long d = 0) {
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
}
constexpr bool kRawSyscalls = true;
#else
// Elsewhere through the C library, which sets errno: children are then
// only started the waiting way (SpawnChild), with the caller held.
inline long Sys(long n, long a = 0, long b = 0, long c = 0, long d = 0) {
  const long r = syscall(n, a, b, c, d);
  return r < 0 ? -errno : r;
}
constexpr bool kRawSyscalls = false;
#endif

// The thread sanitizer wraps clone to follow the threads it makes, and its
// bookkeeping goes wrong for a child that only runs to its exec in our
// memory (it then reports races under locks it has forgotten): under it the
// C library's clone is called past the wrapper. The child runs nothing the
// sanitizer instruments.
#if defined(__SANITIZE_THREAD__)
#define ORVANE_UNWRAPPED_CLONE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ORVANE_UNWRAPPED_CLONE 1
#endif
#endif
#ifdef ORVANE_UNWRAPPED_CLONE
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);
constexpr auto kClone = __clone;
#else
constexpr auto kClone = clone;
#endif

// What the child reads between its start and its exec.
struct CChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* workingDir = nullptr;  // nullptr: ours
  volatile int error = 0;            // set by the child when it cannot exec
};

// The kernel's own sigaction layout (the C library's differs).
struct CKernelSigaction {
  void* handler;
  unsigned long flags;
  void* restorer;
  unsigned long mask;
};

// The child until its exec. It shares our memory and starts with every
// signal blocked, so it makes system calls only: no allocation, no library
// state, nothing a sanitizer intercepts. A failure is left in the plan.
__attribute__((no_sanitize("address", "thread", "undefined"))) int ChildMain(void* arg) {
  auto* plan = static_cast<CChildPlan*>(arg);
  // Every handler back to its default (ours would run in our memory), and
  // nothing we ignore is passed on.
  const CKernelSigaction dfl{};
  for (long sig = 1; sig <= 64; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) Sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(&dfl), 0, 8);
  // Standard input goes first, so that even at the descriptor limit there
  // is one free for what follows (and /dev/null lands on 0).
  Sys(SYS_close, 0);
  // Away from our terminal: with one, a session of its own, as a login
  // would; without one there is no terminal to leave, and a process group
  // of its own keeps signals meant for ours away (a new session would also
  // cost the scheduler a new task group for every command).
  const long tty = Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/tty"), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  long r;
  if (tty >= 0) {
    Sys(SYS_close, tty);
    r = Sys(SYS_setsid);
  } else {
    r = Sys(SYS_setpgid, 0, 0);
  }
  if (r >= 0) {
    const long in = Sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), O_RDONLY);
    r = in;
    if (in > 0) {
      r = Sys(SYS_dup3, in, 0, 0);
      Sys(SYS_close, in);
    }
  }
  if (r >= 0 && plan->workingDir) r = Sys(SYS_chdir, reinterpret_cast<long>(plan->workingDir));
  // A descriptor someone opened without O_CLOEXEC (a lock file, a socket)
  // must not live on in a command that may run for hours. close_range is
  // in every kernel this runs on (5.9 and later).
  if (r >= 0) r = Sys(SYS_close_range, 3, ~0U, 0);
  if (r >= 0) {
    const unsigned long none = 0;
    Sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
    r = Sys(SYS_execve, reinterpret_cast<long>(plan->program), reinterpret_cast<long>(plan->argv),
            reinterpret_cast<long>(plan->envp));
  }
  plan->error = r < 0 ? static_cast<int>(-r) : EINVAL;
  Sys(SYS_exit, 127);
  return 127;
}

// The plan for a prepared request; both must outlive the child's exec.
void FillPlan(CChildPlan& plan, const CPreparedSpawn& prepared, const CSpawnRequest& request) {
  plan.program = prepared.program.c_str();
  plan.argv = prepared.argv.data();
  plan.envp = prepared.envp.data();
  plan.workingDir = request.workingDir.empty() ? nullptr : request.workingDir.c_str();
  plan.error = 0;
}

// Starts ChildMain on the stack that ends at stackTop, with every signal
// blocked around the start: until the child has reset them, no handler of
// ours may run in it. flags: what the child shares, beyond our memory.
pid_t CloneChild(CChildPlan& plan, unsigned char* stackTop, int flags, int* clearTid) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = kClone(ChildMain, stackTop, CLONE_VM | flags | SIGCHLD, &plan, nullptr, nullptr, clearTid);
  const int err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return pid;
}

// Starts the child and waits for its exec (or its end): the child's pid,
// with execError set when the exec failed (the child then exits with 127),
// or -1 with errno when no child could be made.
pid_t StartAndWait(const CSpawnRequest& request, int& execError) {
  execError = 0;
  CPreparedSpawn prepared;
  if (!Prepare(request, prepared)) return -1;
  CChildPlan plan;
  FillPlan(plan, prepared, request);
  // The child shares our memory: it runs on this frame's stack while we
  // are held until its exec (or its end). No copy of the page tables and
  // no stack to map and unmap per command, so no other thread of ours is
  // interrupted to flush its TLB.
  alignas(64) unsigned char stack[16 * 1024];
  const pid_t pid = CloneChild(plan, stack + sizeof stack, CLONE_VFORK, nullptr);
  if (pid >= 0) execError = plan.error;
  return pid;
}

}  // namespace

pid_t SpawnChild(const CSpawnRequest& request) {
  int execError = 0;
  const pid_t pid = StartAndWait(request, execError);
  if (pid < 0 || execError == 0) return pid;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  errno = execError;
  return -1;
}

// One child on its way to its exec: the stack it runs on and everything it
// reads, until the kernel clears tid (the child has left our memory).
struct CChildStarter::CSlot {
  alignas(64) unsigned char stack[16 * 1024];
  CSpawnRequest request;
  CPreparedSpawn prepared;
  CChildPlan plan;
  int tid = 0;  // non-zero while a child may use the slot; the kernel clears it and wakes the waiters

  // Waits until no child uses the slot any more.
  void WaitFree() {
    for (;;) {
      const int v = __atomic_load_n(&tid, __ATOMIC_ACQUIRE);
      if (v == 0) return;
      syscall(SYS_futex, &tid, FUTEX_WAIT, v, nullptr, nullptr, 0);
    }
  }
};

CChildStarter::CChildStarter() = default;

CChildStarter::~CChildStarter() {
  for (auto& slot : m_slots) slot->WaitFree();
}

pid_t CChildStarter::Start(const CSpawnRequest& request) {
  if (!kRawSyscalls) {
    // The waiting way, with the same results: an exec failure shows only
    // as the child's exit status 127.
    int execError = 0;
    return StartAndWait(request, execError);
  }
  std::lock_guard<std::mutex> g(m_lock);
  // A free slot, else a new one, else the oldest: its child started
  // kSlots starts ago and is most likely past its exec by now.
  size_t pick = m_slots.size();
  for (size_t k = 0; k < m_slots.size() && pick == m_slots.size(); ++k) {
    const size_t i = (m_next + k) % m_slots.size();
    if (__atomic_load_n(&m_slots[i]->tid, __ATOMIC_ACQUIRE) == 0) pick = i;
  }
  if (pick == m_slots.size()) {
    if (m_slots.size() < kSlots) m_slots.push_back(std::make_unique<CSlot>());
    else pick = m_next;
  }
  m_next = (pick + 1) % kSlots;
  CSlot& slot = *m_slots[pick];
  slot.WaitFree();
  slot.request = request;
  slot.prepared = CPreparedSpawn{};
  if (!Prepare(slot.request, slot.prepared)) return -1;
  FillPlan(slot.plan, slot.prepared, slot.request);
  __atomic_store_n(&slot.tid, -1, __ATOMIC_RELEASE);
  // No CLONE_VFORK: we go on at once, and the child runs beside us in our
  // memory until its exec, on the slot's stack. CLONE_CHILD_CLEARTID: the
  // kernel zeroes the slot's tid (and wakes its waiters) once the child's
  // exec or end has left our memory.
  const pid_t pid = CloneChild(slot.plan, slot.stack + sizeof slot.stack, CLONE_CHILD_CLEARTID, &slot.tid);
  if (pid < 0) __atomic_store_n(&slot.tid, 0, __ATOMIC_RELEASE);
  return pid;
}

bool WaitForProcessExit(pid_t pid, int timeoutMs) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r;
  do r = poll(&p, 1, timeoutMs);
  while (r < 0 && errno == EINTR);
  close(fd);
  return r > 0;
}
