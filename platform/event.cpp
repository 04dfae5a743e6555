// eventfd-backed events; the counter is kept at 0 or 1 under m_lock.
#include "platform/event.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {

int64_t NowMs() {
  struct timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A negative deadline means no limit and becomes -1, on which poll() waits for ever; a passed one
// gives 0, so poll() only looks.
int Remaining(int64_t deadline) {
  if (deadline < 0) return -1;
  const int64_t left = deadline - NowMs();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

CEvent::CEvent(Reset kind) : m_kind(kind), m_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CEvent::~CEvent() {
  if (m_fd >= 0) close(m_fd);
}

void CEvent::Set() {
  std::lock_guard<std::mutex> g(m_lock);
  if (m_bSet) return;
  m_bSet = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(m_fd, &one, sizeof one);
}

void CEvent::ResetEvent() {
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_bSet) return;
  m_bSet = false;
  uint64_t v = 0;
  [[maybe_unused]] ssize_t n = read(m_fd, &v, sizeof v);
}

bool CEvent::IsSet() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_bSet;
}

bool CEvent::Consume() {
  // IsSet() locks m_lock itself, so manual events leave before the lock is taken here; a
  // std::mutex must not be locked twice by one thread.
  if (m_kind == Reset::Manual) return IsSet();
  std::lock_guard<std::mutex> g(m_lock);
  if (!m_bSet) return false;
  m_bSet = false;
  uint64_t v = 0;
  [[maybe_unused]] ssize_t n = read(m_fd, &v, sizeof v);
  return true;
}

bool CEvent::Wait(int timeoutMs) { return WaitForAnyEvent({this}, timeoutMs) == 0; }

int WaitForAnyEvent(std::initializer_list<CEvent*> events, int timeoutMs) {
  // Fixed once, so that interrupted polls and lost races do not lengthen the wait: of 100 ms, with
  // 30 spent, the next poll() gets 70.
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  std::vector<pollfd> fds;
  for (CEvent* e : events) fds.push_back({e->Fd(), POLLIN, 0});
  for (;;) {
    const int r = poll(fds.data(), fds.size(), Remaining(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
    int index = 0;
    for (CEvent* e : events) {
      // The lowest index wins and later events are left untouched. Consume() fails when another
      // thread took an auto-reset event after poll(); the loop then goes on with the time left.
      if ((fds[static_cast<size_t>(index)].revents & POLLIN) && e->Consume()) return index;
      ++index;
    }
    if (deadline >= 0 && Remaining(deadline) == 0) return -1;
  }
}
