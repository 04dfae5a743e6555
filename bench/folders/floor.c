/* folders_floor: the least a watcher can do per event, the benchmark's floor.
 * One inotify watch on DIR for MASK ("create", "modify" or "close_write": a
 * file's writer is done), read, and posix_spawn of HOOK OUT <path> for every
 * record; nothing else.
 * Usage: folders_floor create|modify|close_write DIR HOOK OUT */
#include <limits.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <signal.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  signal(SIGCHLD, SIG_IGN); /* no zombies, no reaping on the path */
  const unsigned mask = strcmp(argv[1], "modify") == 0        ? IN_MODIFY
                        : strcmp(argv[1], "close_write") == 0 ? IN_CLOSE_WRITE
                                                              : IN_CREATE;
  const int fd = inotify_init1(IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, argv[2], mask) < 0) return 1;
  char buf[64 * 1024] __attribute__((aligned(8)));
  char path[PATH_MAX];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 1;
    for (char* p = buf; p < buf + n;) {
      const struct inotify_event* e = (const struct inotify_event*)p;
      p += sizeof *e + e->len;
      if (!e->len) continue;
      snprintf(path, sizeof path, "%s/%s", argv[2], e->name);
      char* child[] = {argv[3], argv[4], path, NULL};
      pid_t pid;
      posix_spawn(&pid, argv[3], NULL, NULL, child, environ);
    }
  }
}
