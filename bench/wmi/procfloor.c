/* procs_floor: the least a listener to process starts can do, the process
 * benchmark's floor. One process-connector socket; at each exec event read
 * /proc/PID/comm and, when it is NAME, posix_spawn HOOK OUT PID; nothing
 * else. Needs root. Prints "ready" once it listens.
 * Usage: procs_floor NAME HOOK OUT */
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include "procconnector.h"

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  signal(SIGCHLD, SIG_IGN); /* no zombies, no reaping on the path */
  const int fd = OpenProcConnector(0);
  if (fd < 0) return 1;
  printf("ready\n");
  fflush(stdout);
  char buf[8192] __attribute__((aligned(NLMSG_ALIGNTO)));
  char path[64], comm[32], pid[16];
  const size_t want = strlen(argv[1]);
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue; /* ENOBUFS: go on */
    for (struct nlmsghdr* nh = (struct nlmsghdr*)buf; NLMSG_OK(nh, n); nh = NLMSG_NEXT(nh, n)) {
      const struct cn_msg* cn = NLMSG_DATA(nh);
      const struct proc_event* ev = (const struct proc_event*)cn->data;
      if (ev->what != PROC_EVENT_EXEC) continue;
      snprintf(path, sizeof path, "/proc/%d/comm", ev->event_data.exec.process_tgid);
      const int c = open(path, O_RDONLY | O_CLOEXEC);
      if (c < 0) continue;
      const ssize_t len = read(c, comm, sizeof comm);
      close(c);
      if (len != (ssize_t)want + 1 || memcmp(comm, argv[1], want) != 0) continue;
      snprintf(pid, sizeof pid, "%d", ev->event_data.exec.process_tgid);
      char* child[] = {argv[2], argv[3], pid, NULL};
      pid_t spawned;
      posix_spawn(&spawned, argv[2], NULL, NULL, child, environ);
    }
  }
}
