// Self-pipe for SIGINT, SIGTERM and SIGHUP.
#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// Written only by the handler, set once before the handlers are installed.
int g_writeEnd = -1;

// Restores errno because the handler may run between a failed call and the test of its errno. The
// pipe does not block, so a full one loses the byte instead of hanging the program.
void OnSignal(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = write(g_writeEnd, &b, 1);
  errno = saved;
}

}  // namespace

int InstallTerminationPipe() {
  static int readEnd = -1;
  if (readEnd >= 0) return readEnd;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_writeEnd = fds[1];
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Also ends the ignoring of SIGHUP that IgnoreEarlySignals began.
  sigaction(SIGHUP, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  readEnd = fds[0];
  return readEnd;
}

void IgnoreEarlySignals() {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
}

int ReadTerminationSignal(int fd) {
  unsigned char b = 0;
  // No signal has number 0, so it can stand for an empty pipe or a failed read.
  return read(fd, &b, 1) == 1 ? b : 0;
}
