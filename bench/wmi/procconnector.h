/* The process connector's socket for the bench's C listeners (procs_floor,
 * procs_least): bound to the kernel's process events and listening, with
 * every event but the exec dropped in the kernel when execOnly is set. The
 * descriptor, or -1 when it cannot be had (not root). ForEachExec reads
 * it. */
#ifndef ORVANE_BENCH_PROCCONNECTOR_H
#define ORVANE_BENCH_PROCCONNECTOR_H

#include <arpa/inet.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <stddef.h>
#include <sys/socket.h>
#include <unistd.h>

static int OpenProcConnector(int execOnly) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  struct sockaddr_nl addr = {.nl_family = AF_NETLINK, .nl_groups = CN_IDX_PROC};
  if (fd < 0 || bind(fd, (struct sockaddr*)&addr, sizeof addr) != 0) goto fail;
  if (execOnly) {
    const unsigned what = NLMSG_LENGTH(0) + offsetof(struct cn_msg, data) + offsetof(struct proc_event, what);
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, what),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, htonl(PROC_EVENT_EXEC), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xffffffff),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    struct sock_fprog prog = {.len = sizeof code / sizeof code[0], .filter = code};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) goto fail;
  }
  struct {
    struct nlmsghdr nh;
    struct cn_msg cn;
    enum proc_cn_mcast_op op;
  } __attribute__((packed)) req = {
      .nh = {.nlmsg_len = sizeof req, .nlmsg_type = NLMSG_DONE},
      .cn = {.id = {.idx = CN_IDX_PROC, .val = CN_VAL_PROC}, .len = sizeof(enum proc_cn_mcast_op)},
      .op = PROC_CN_MCAST_LISTEN,
  };
  if (send(fd, &req, sizeof req, 0) == sizeof req) return fd;
fail:
  if (fd >= 0) close(fd);
  return -1;
}

/* Calls onExec with the process of every exec event, for ever; a dropped
 * queue (ENOBUFS) is gone past. */
static void ForEachExec(int fd, void (*onExec)(int pid, void* context), void* context) {
  char buf[8192] __attribute__((aligned(NLMSG_ALIGNTO)));
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    for (struct nlmsghdr* nh = (struct nlmsghdr*)buf; NLMSG_OK(nh, n); nh = NLMSG_NEXT(nh, n)) {
      const struct cn_msg* cn = NLMSG_DATA(nh);
      const struct proc_event* ev = (const struct proc_event*)cn->data;
      if (ev->what == PROC_EVENT_EXEC) onExec(ev->event_data.exec.process_tgid, context);
    }
  }
}

#endif
