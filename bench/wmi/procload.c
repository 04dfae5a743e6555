/* procs_load: a busy machine's stream of short processes for the idle
 * benchmarks: posix_spawn PROGRAM RATE times a second (evenly paced, each
 * reaped as it ends) for SECONDS. Usage: procs_load RATE SECONDS [PROGRAM] */
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const long rate = atol(argv[1]), seconds = atol(argv[2]);
  char* program = argc > 3 ? argv[3] : "/bin/true";
  if (rate <= 0 || seconds <= 0) return 2;
  char* child[] = {program, NULL};
  const long long step = 1000000000LL / rate;
  struct timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (long i = 0; i < rate * seconds; ++i) {
    pid_t pid;
    if (posix_spawn(&pid, program, NULL, NULL, child, environ) == 0) waitpid(pid, NULL, 0);
    next.tv_nsec += step;
    while (next.tv_nsec >= 1000000000L) next.tv_nsec -= 1000000000L, ++next.tv_sec;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
  }
  return 0;
}
