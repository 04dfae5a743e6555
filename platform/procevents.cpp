// The process connector's subscription and its messages.
#include "platform/procevents.h"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace {

// Fields are copied out with memcpy: a datagram's bytes carry no alignment
// we could rely on.
template <typename T>
bool ReadAt(std::string_view bytes, size_t offset, T& out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + offset, sizeof(T));
  return true;
}

// The kernel sends every event of every thread to every listener; this
// filter keeps only what ParseProcEvents keeps (an exec, the fork of a new
// process, the end of a whole process), so that a thread's start, end or
// rename does not wake us; of those, only the `kinds` asked for. Loads of
// the filter read a word in network order.
bool AttachFilter(int fd, uint32_t kinds) {
  constexpr uint32_t ev = NLMSG_HDRLEN + sizeof(cn_msg);
  constexpr uint32_t what = ev + offsetof(proc_event, what);
  constexpr uint32_t forkPid = ev + offsetof(proc_event, event_data.fork.child_pid);
  constexpr uint32_t forkTgid = ev + offsetof(proc_event, event_data.fork.child_tgid);
  constexpr uint32_t exitPid = ev + offsetof(proc_event, event_data.exit.process_pid);
  constexpr uint32_t exitTgid = ev + offsetof(proc_event, event_data.exit.process_tgid);
  // Jump offsets (to the keep or the drop) of each kind, by whether it is asked for.
  const uint8_t execJump = (kinds & PROC_EVENT_KIND_EXEC) ? 10 : 11;
  const uint8_t forkJump = (kinds & PROC_EVENT_KIND_FORK) ? 1 : 10;
  const uint8_t exitJump = (kinds & PROC_EVENT_KIND_EXIT) ? 4 : 9;
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, what),
      // Each kind not asked for jumps to the drop.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXEC), execJump, 0),  // keep
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_FORK), forkJump, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(proc_event::PROC_EVENT_EXIT), exitJump, 9),  // or drop
      // fork: a new process, not a new thread
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, forkPid),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, forkTgid),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 4, 5),
      // exit: of a whole process
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, exitPid),
      BPF_STMT(BPF_MISC | BPF_TAX, 0),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, exitTgid),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_X, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xffffffff),  // keep
      BPF_STMT(BPF_RET | BPF_K, 0),           // drop
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) == 0;
}

}  // namespace

namespace {
void AppendProcEvents(std::string_view bytes, std::vector<CProcEvent>& out) {
  size_t at = 0;
  while (at < bytes.size()) {
    nlmsghdr nh{};
    if (!ReadAt(bytes, at, nh) || nh.nlmsg_len < sizeof(nlmsghdr) || nh.nlmsg_len > bytes.size() - at) break;
    const std::string_view msg = bytes.substr(at, nh.nlmsg_len);
    at += NLMSG_ALIGN(nh.nlmsg_len);
    if (nh.nlmsg_type == NLMSG_ERROR || nh.nlmsg_type == NLMSG_NOOP) continue;
    cn_msg cn{};
    const size_t cnAt = NLMSG_HDRLEN;
    if (!ReadAt(msg, cnAt, cn) || cn.id.idx != CN_IDX_PROC || cn.id.val != CN_VAL_PROC) continue;
    const size_t evAt = cnAt + sizeof(cn_msg);
    if (cn.len > msg.size() - std::min(msg.size(), evAt)) continue;
    // The union has grown with kernels: what is there is copied, and each
    // kind needs only its first members, at the same place in all of them.
    proc_event ev{};
    const size_t have = std::min({size_t(cn.len), msg.size() - evAt, sizeof ev});
    const size_t head = offsetof(proc_event, event_data);
    if (have < head) continue;
    std::memcpy(&ev, msg.data() + evAt, have);
    CProcEvent e;
    e.what = ev.what;
    e.when = ev.timestamp_ns;
    if (ev.what == proc_event::PROC_EVENT_EXEC && have >= head + sizeof(ev.event_data.exec)) {
      e.pid = static_cast<int>(ev.event_data.exec.process_tgid);
    } else if (ev.what == proc_event::PROC_EVENT_EXIT && have >= head + 2 * sizeof(__kernel_pid_t)) {
      // A thread's end is no process's end.
      if (ev.event_data.exit.process_pid != ev.event_data.exit.process_tgid) continue;
      e.pid = static_cast<int>(ev.event_data.exit.process_tgid);
    } else if (ev.what == proc_event::PROC_EVENT_FORK && have >= head + sizeof(ev.event_data.fork)) {
      // A new thread is no new process.
      if (ev.event_data.fork.child_pid != ev.event_data.fork.child_tgid) continue;
      e.pid = static_cast<int>(ev.event_data.fork.child_tgid);
      e.parent = static_cast<int>(ev.event_data.fork.parent_tgid);
    } else {
      continue;
    }
    out.push_back(e);
  }
}
}  // namespace

std::vector<CProcEvent> ParseProcEvents(std::string_view bytes) {
  std::vector<CProcEvent> out;
  AppendProcEvents(bytes, out);
  return out;
}

CProcEventSocket::~CProcEventSocket() { Close(); }

bool CProcEventSocket::SendOp(uint32_t op) {
  alignas(nlmsghdr) char req[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(uint32_t))] = {};
  nlmsghdr nh{};
  nh.nlmsg_len = sizeof req;
  nh.nlmsg_type = NLMSG_DONE;
  cn_msg cn{};
  cn.id.idx = CN_IDX_PROC;
  cn.id.val = CN_VAL_PROC;
  cn.len = sizeof(uint32_t);
  std::memcpy(req, &nh, sizeof nh);
  std::memcpy(req + NLMSG_HDRLEN, &cn, sizeof cn);
  std::memcpy(req + NLMSG_HDRLEN + sizeof cn, &op, sizeof op);
  return send(m_fd, req, sizeof req, 0) == static_cast<ssize_t>(sizeof req);
}

int CProcEventSocket::Open(uint32_t kinds) {
  Close();
  m_fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR);
  if (m_fd < 0) return errno;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = CN_IDX_PROC;
  int err = 0;
  // Without the filter (a kernel that refuses it) the parser alone sorts.
  AttachFilter(m_fd, kinds);
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !SendOp(PROC_CN_MCAST_LISTEN)) err = errno;
  if (err) {
    close(m_fd);
    m_fd = -1;
  }
  return err;
}

void CProcEventSocket::SetReceiveBuffer(int bytes) {
  if (m_fd < 0) return;
  if (setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void CProcEventSocket::Close() {
  if (m_fd < 0) return;
  // The kernel counts listeners and stops building events when none is left.
  SendOp(PROC_CN_MCAST_IGNORE);
  close(m_fd);
  m_fd = -1;
}

bool CProcEventSocket::Drain(std::vector<CProcEvent>& out) {
  // A connector message is one small datagram: many are taken per call, so
  // that a second's queue of a busy machine costs a few calls, not one each.
  constexpr size_t kSlots = 64, kSlotBytes = 512;
  if (m_buffer.empty()) m_buffer.resize(kSlots * kSlotBytes);
  iovec iov[kSlots];
  mmsghdr msgs[kSlots];
  for (size_t i = 0; i < kSlots; ++i) {
    iov[i] = {m_buffer.data() + i * kSlotBytes, kSlotBytes};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  bool lost = false;
  for (;;) {
    const int n = recvmmsg(m_fd, msgs, kSlots, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i)
        AppendProcEvents(std::string_view(m_buffer.data() + size_t(i) * kSlotBytes,
                                          std::min<size_t>(msgs[i].msg_len, kSlotBytes)),
                         out);
      // Fewer than asked for: the queue is empty (an error met after some
      // is told by the next call, or poll at once).
      if (size_t(n) < kSlots) return lost;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ENOBUFS) {
      lost = true;
      continue;
    }
    return lost;
  }
}
