// pthread_setname_np for the calling thread.
#include "platform/threadname.h"

#include <pthread.h>

#include <cstring>
#include <string>

void SetCurrentThreadName(const char* name) {
  std::string n(name, strnlen(name, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}
