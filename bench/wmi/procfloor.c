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

struct CFloor {
  char** argv;
  size_t want;
};

static void OnExec(int pid, void* context) {
  const struct CFloor* f = context;
  char path[64], comm[32], text[16];
  snprintf(path, sizeof path, "/proc/%d/comm", pid);
  const int c = open(path, O_RDONLY | O_CLOEXEC);
  if (c < 0) return;
  const ssize_t len = read(c, comm, sizeof comm);
  close(c);
  if (len != (ssize_t)f->want + 1 || memcmp(comm, f->argv[1], f->want) != 0) return;
  snprintf(text, sizeof text, "%d", pid);
  char* child[] = {f->argv[2], f->argv[3], text, NULL};
  pid_t spawned;
  posix_spawn(&spawned, f->argv[2], NULL, NULL, child, environ);
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  signal(SIGCHLD, SIG_IGN); /* no zombies, no reaping on the path */
  const int fd = OpenProcConnector(0);
  if (fd < 0) return 1;
  printf("ready\n");
  fflush(stdout);
  struct CFloor floor = {argv, strlen(argv[1])};
  ForEachExec(fd, OnExec, &floor);
}
