// The helper's socket pair, its start and detachment, and the messages.
#include "platform/helperprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

extern char** environ;

namespace {

// A message: its length (4 bytes, little-endian), then its bytes.
constexpr uint32_t kMessageLimit = 1u << 20;

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOTSOCK) {
      const ssize_t w = write(fd, data, size);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      data += w;
      size -= static_cast<size_t>(w);
      continue;
    }
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteMessage(int fd, const std::string& message) {
  if (message.size() > kMessageLimit) return false;
  const uint32_t n = static_cast<uint32_t>(message.size());
  const char head[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                        static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  return WriteAll(fd, head, sizeof head) && WriteAll(fd, message.data(), message.size());
}

bool ReadMessage(int fd, std::string& message) {
  unsigned char head[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(head), sizeof head)) return false;
  const uint32_t n = head[0] | head[1] << 8 | head[2] << 16 | static_cast<uint32_t>(head[3]) << 24;
  if (n > kMessageLimit) return false;
  message.resize(n);
  return ReadAll(fd, message.data(), n);
}

}  // namespace

CHelperProcess::~CHelperProcess() { Stop(); }

bool CHelperProcess::Start(const std::string& program) {
  Stop();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies; nothing else of ours goes.
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pair[1]);
  if (rc != 0) {
    close(pair[0]);
    errno = rc;
    return false;
  }
  // Its first process ends as soon as the helper has detached; it is
  // reaped once the helper has answered, so that its start costs no wait.
  m_firstPid = pid;
  m_fd = pair[0];
  return true;
}

void CHelperProcess::ReapFirst() {
  if (m_firstPid <= 0) return;
  while (waitpid(m_firstPid, nullptr, 0) < 0 && errno == EINTR) {
  }
  m_firstPid = -1;
}

bool CHelperProcess::Ask(const std::string& request, std::string& answer) {
  if (m_fd < 0) return false;
  const bool answered = WriteMessage(m_fd, request) && ReadMessage(m_fd, answer);
  ReapFirst();
  if (answered) return true;
  Stop();
  return false;
}

void CHelperProcess::Stop() {
  if (m_fd >= 0) close(m_fd);
  m_fd = -1;
  ReapFirst();
}

bool ReadHelperRequest(std::string& request, int idleMs) {
  pollfd p{0, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, idleMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    return ReadMessage(0, request);
  }
}

bool WriteHelperAnswer(const std::string& answer) { return WriteMessage(1, answer); }

void DetachHelper() {
  const pid_t pid = fork();
  if (pid != 0) _exit(pid < 0 ? 1 : 0);
  setsid();
}
