/* procs_least: the least CPU any listener that looks at each process start
 * can spend, for the idle-CPU bench beside procs_floor. The kernel drops
 * every event but the exec before it is queued (a socket filter), the
 * reader blocks in recv (no poll), and per exec it makes one readlink of
 * /proc/PID/exe, the program's name a rule matches. Nothing is started.
 * Needs root. Prints "ready" once it listens.
 * Usage: procs_least NAME */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "procconnector.h"

struct CLeast {
  const char* name;
  size_t want;
  unsigned long matched;
};

static void OnExec(int pid, void* context) {
  struct CLeast* l = context;
  char path[64], exe[4096];
  snprintf(path, sizeof path, "/proc/%d/exe", pid);
  const ssize_t len = readlink(path, exe, sizeof exe);
  if (len <= 0) return;
  const char* slash = memrchr(exe, '/', (size_t)len);
  const char* name = slash ? slash + 1 : exe;
  if ((size_t)(exe + len - name) == l->want && memcmp(name, l->name, l->want) == 0) ++l->matched;
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = OpenProcConnector(1);
  if (fd < 0) return 1;
  printf("ready\n");
  fflush(stdout);
  struct CLeast least = {argv[1], strlen(argv[1]), 0};
  ForEachExec(fd, OnExec, &least);
}
