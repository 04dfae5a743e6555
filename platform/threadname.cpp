// pthread_setname_np for the calling thread.
#include "platform/threadname.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>

void SetCurrentThreadName(const char* name) {
  std::string n(name, strnlen(name, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

bool RaiseCurrentThreadPriority() {
  // Linux keeps a nice value per thread: PRIO_PROCESS with a thread id.
  return setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -20) == 0;
}
