// The process connector's subscription and its messages.
#include "platform/procevents.h"

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>

namespace {

// Fields are copied out with memcpy: a datagram's bytes carry no alignment
// we could rely on.
template <typename T>
bool ReadAt(std::string_view bytes, size_t offset, T& out) {
  // The offset is tested first because the sizes are unsigned: past the end, the subtraction would
  // wrap to a huge number and let the copy through.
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

// Builds one request of 40 bytes: the 16-byte netlink header, the 20-byte connector header and the
// 4-byte operation. Anything but a complete send counts as failure.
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

namespace {
// As root beyond the usual limit.
void SetSocketReceiveBuffer(int fd, int bytes) {
  if (fd < 0) return;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}
}  // namespace

void CProcEventSocket::SetReceiveBuffer(int bytes) { SetSocketReceiveBuffer(m_fd, bytes); }

void CProcEventSocket::Close() {
  // Makes a second Close, or one after a failed Open, do nothing; Open and the destructor rely on
  // that.
  if (m_fd < 0) return;
  // The kernel counts listeners and stops building events when none is left.
  SendOp(PROC_CN_MCAST_IGNORE);
  close(m_fd);
  m_fd = -1;
}

namespace {
// Reads every queued datagram of `fd` without blocking, handing each to
// `take`; many are taken per call, so that a second's queue of a busy
// machine costs a few calls, not one each. True when the kernel dropped
// some (the queue overflowed).
bool DrainDatagrams(int fd, std::vector<char>& buffer, size_t slotBytes,
                    const std::function<void(std::string_view)>& take) {
  constexpr size_t kSlots = 64;
  if (buffer.size() != kSlots * slotBytes) buffer.assign(kSlots * slotBytes, 0);
  iovec iov[kSlots];
  mmsghdr msgs[kSlots];
  for (size_t i = 0; i < kSlots; ++i) {
    iov[i] = {buffer.data() + i * slotBytes, slotBytes};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  bool lost = false;
  for (;;) {
    const int n = recvmmsg(fd, msgs, kSlots, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i)
        take(std::string_view(buffer.data() + size_t(i) * slotBytes, std::min<size_t>(msgs[i].msg_len, slotBytes)));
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
}  // namespace

bool CProcEventSocket::Drain(std::vector<CProcEvent>& out) {
  // A connector message is one small datagram.
  return DrainDatagrams(m_fd, m_buffer, 512, [&](std::string_view bytes) { AppendProcEvents(bytes, out); });
}

namespace {
// The attributes nested in `bytes` (a netlink attribute stream), each with
// its type and payload.
template <typename F>
void ForEachAttribute(std::string_view bytes, F&& take) {
  size_t at = 0;
  while (bytes.size() - at >= NLA_HDRLEN) {
    nlattr a{};
    ReadAt(bytes, at, a);
    if (a.nla_len < NLA_HDRLEN || a.nla_len > bytes.size() - at) return;
    take(uint16_t(a.nla_type & NLA_TYPE_MASK), bytes.substr(at + NLA_HDRLEN, a.nla_len - NLA_HDRLEN));
    at += NLA_ALIGN(a.nla_len);
    if (at > bytes.size()) return;
  }
}
}  // namespace

std::vector<CTaskExit> ParseTaskExits(std::string_view bytes, uint16_t family) {
  std::vector<CTaskExit> out;
  size_t at = 0;
  while (at < bytes.size()) {
    nlmsghdr nh{};
    if (!ReadAt(bytes, at, nh) || nh.nlmsg_len < NLMSG_HDRLEN || nh.nlmsg_len > bytes.size() - at) break;
    const std::string_view msg = bytes.substr(at, nh.nlmsg_len);
    at += NLMSG_ALIGN(nh.nlmsg_len);
    if (nh.nlmsg_type != family || msg.size() < NLMSG_HDRLEN + GENL_HDRLEN) continue;
    ForEachAttribute(msg.substr(NLMSG_HDRLEN + GENL_HDRLEN), [&](uint16_t type, std::string_view aggregate) {
      // A thread's (and a process's last thread's) statistics; the group's
      // total that may follow names no thread.
      if (type != TASKSTATS_TYPE_AGGR_PID) return;
      ForEachAttribute(aggregate, [&](uint16_t inner, std::string_view value) {
        if (inner != TASKSTATS_TYPE_STATS) return;
        // Older kernels send a shorter structure: what is there is copied,
        // and the fields used are among its first.
        taskstats ts{};
        const size_t have = std::min(value.size(), sizeof ts);
        if (have < offsetof(taskstats, ac_btime) + sizeof ts.ac_btime) return;
        std::memcpy(&ts, value.data(), have);
        CTaskExit e;
        e.pid = static_cast<int>(ts.ac_pid);
        e.ppid = static_cast<int>(ts.ac_ppid);
        e.comm.assign(ts.ac_comm, strnlen(ts.ac_comm, sizeof ts.ac_comm));
        e.btime = ts.ac_btime;
        if (e.pid > 0) out.push_back(std::move(e));
      });
    });
  }
  return out;
}

CTaskExitSocket::~CTaskExitSocket() { Close(); }

bool CTaskExitSocket::Send(uint8_t command, uint16_t attribute, std::string_view value) {
  std::vector<char> req(NLMSG_LENGTH(GENL_HDRLEN + NLA_HDRLEN + NLA_ALIGN(value.size())), 0);
  nlmsghdr nh{};
  nh.nlmsg_len = static_cast<uint32_t>(req.size());
  nh.nlmsg_type = m_family;
  nh.nlmsg_flags = NLM_F_REQUEST;
  genlmsghdr gh{};
  gh.cmd = command;
  gh.version = 1;
  nlattr a{};
  a.nla_type = attribute;
  a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + value.size());
  std::memcpy(req.data(), &nh, sizeof nh);
  std::memcpy(req.data() + NLMSG_HDRLEN, &gh, sizeof gh);
  std::memcpy(req.data() + NLMSG_HDRLEN + GENL_HDRLEN, &a, sizeof a);
  std::memcpy(req.data() + NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN, value.data(), value.size());
  return send(m_fd, req.data(), req.size(), 0) == static_cast<ssize_t>(req.size());
}

int CTaskExitSocket::Open() {
  Close();
  m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_GENERIC);
  if (m_fd < 0) return errno;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  int err = 0;
  // The family's number, from the generic netlink controller.
  m_family = GENL_ID_CTRL;
  const std::string name(TASKSTATS_GENL_NAME, sizeof TASKSTATS_GENL_NAME);  // with its NUL
  if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      !Send(CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, name))
    err = errno ? errno : EIO;
  uint16_t family = 0;
  for (int attempt = 0; !err && !family && attempt < 100; ++attempt) {
    alignas(nlmsghdr) char reply[4096];
    const ssize_t n = recv(m_fd, reply, sizeof reply, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{m_fd, POLLIN, 0};
      poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    const std::string_view bytes(reply, size_t(n));
    nlmsghdr nh{};
    if (!ReadAt(bytes, 0, nh) || nh.nlmsg_type == NLMSG_ERROR || nh.nlmsg_len > bytes.size() ||
        nh.nlmsg_len < NLMSG_HDRLEN + GENL_HDRLEN) {
      err = ENOENT;  // no task statistics in this kernel
      break;
    }
    ForEachAttribute(bytes.substr(NLMSG_HDRLEN + GENL_HDRLEN, nh.nlmsg_len - NLMSG_HDRLEN - GENL_HDRLEN),
                     [&](uint16_t type, std::string_view value) {
                       if (type == CTRL_ATTR_FAMILY_ID && value.size() >= sizeof family)
                         std::memcpy(&family, value.data(), sizeof family);
                     });
    if (!family) err = ENOENT;
  }
  if (!err && !family) err = ETIMEDOUT;
  m_family = family;
  if (!err) {
    std::ifstream possible("/sys/devices/system/cpu/possible");
    std::getline(possible, m_cpus);
    if (m_cpus.empty()) m_cpus = "0";
    // Registration is for the processors named, as a C string.
    if (!Send(TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK, std::string(m_cpus.c_str(), m_cpus.size() + 1)))
      err = errno ? errno : EIO;
  }
  if (err) {
    close(m_fd);
    m_fd = -1;
    m_cpus.clear();
  }
  return err;
}

void CTaskExitSocket::SetReceiveBuffer(int bytes) { SetSocketReceiveBuffer(m_fd, bytes); }

void CTaskExitSocket::Close() {
  if (m_fd < 0) return;
  if (!m_cpus.empty())
    Send(TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_DEREGISTER_CPUMASK, std::string(m_cpus.c_str(), m_cpus.size() + 1));
  close(m_fd);
  m_fd = -1;
  m_cpus.clear();
}

bool CTaskExitSocket::Drain(std::vector<CTaskExit>& out) {
  // One end with its statistics, and the group's total after a process's
  // last thread: some hundreds of bytes.
  return DrainDatagrams(m_fd, m_buffer, 2048, [&](std::string_view bytes) {
    std::vector<CTaskExit> exits = ParseTaskExits(bytes, m_family);
    for (CTaskExit& e : exits) out.push_back(std::move(e));
  });
}
