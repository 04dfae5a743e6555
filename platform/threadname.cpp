// pthread_setname_np for the calling thread.
#include "platform/threadname.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {
// sched_setattr's argument (the C library of older systems has no wrapper).
struct CSchedAttr {
  uint32_t size;
  uint32_t sched_policy;
  uint64_t sched_flags;
  int32_t sched_nice;
  uint32_t sched_priority;
  uint64_t sched_runtime;
  uint64_t sched_deadline;
  uint64_t sched_period;
};
}  // namespace

void SetCurrentThreadName(const char* name) {
  std::string n(name, strnlen(name, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

namespace {
// A short time slice: the scheduler then lets the thread in as it wakes
// instead of at the end of a busy processor's current slice (some
// milliseconds). Children started from the thread get the usual slice and a
// nice value of at least 0 back.
bool ShortenSlice(int nice) {
  CSchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = SCHED_OTHER;
  attr.sched_flags = 0x01;  // SCHED_FLAG_RESET_ON_FORK
  attr.sched_nice = nice;
  attr.sched_runtime = 100000;  // ns: the least the kernel grants
  return syscall(SYS_sched_setattr, 0, &attr, 0u) == 0;
}
}  // namespace

bool RaiseCurrentThreadPriority() {
  // Kernels without short slices keep the nice value alone.
  if (ShortenSlice(-20)) return true;
  // Linux keeps a nice value per thread: PRIO_PROCESS with a thread id.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20) == 0;
}
