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

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const int fd = OpenProcConnector(1);
  if (fd < 0) return 1;
  printf("ready\n");
  fflush(stdout);
  char buf[8192] __attribute__((aligned(NLMSG_ALIGNTO)));
  char path[64], exe[4096];
  const size_t want = strlen(argv[1]);
  unsigned long matched = 0;
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue; /* ENOBUFS: go on */
    for (struct nlmsghdr* nh = (struct nlmsghdr*)buf; NLMSG_OK(nh, n); nh = NLMSG_NEXT(nh, n)) {
      const struct cn_msg* cn = NLMSG_DATA(nh);
      const struct proc_event* ev = (const struct proc_event*)cn->data;
      if (ev->what != PROC_EVENT_EXEC) continue;
      snprintf(path, sizeof path, "/proc/%d/exe", ev->event_data.exec.process_tgid);
      const ssize_t len = readlink(path, exe, sizeof exe);
      if (len <= 0) continue;
      const char* slash = memrchr(exe, '/', (size_t)len);
      const char* name = slash ? slash + 1 : exe;
      if ((size_t)(exe + len - name) == want && memcmp(name, argv[1], want) == 0) ++matched;
    }
  }
}
