// The process connector: datagrams built as the kernel lays them out, and, as
// root, the kernel's own events for a child we start.
#include "platform/procevents.h"

#include <gtest/gtest.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>

// Tests the parsers on netlink datagrams built by hand and the two sockets on the running kernel.
// Message and TaskExit lay out bytes with the kernel's own structures, and the case tables cut,
// join or alter them to mark where a parser must stop. The live tests open their socket before
// starting a child, because what happened earlier is not queued for it, and then look for that
// child's pid among the whole machine's events. When Open returns an error they skip.
extern char** environ;

namespace {

// One netlink message holding one process event (cut to `keep` bytes of
// event when given).
std::string Message(uint32_t what, int pid, int tgid, uint32_t idx = CN_IDX_PROC, size_t keep = sizeof(proc_event),
                    int parent = 1) {
  proc_event ev{};
  ev.what = static_cast<decltype(ev.what)>(what);
  if (what == proc_event::PROC_EVENT_EXEC) {
    // The kernel's pid is the thread's id and its tgid the process's. Equal numbers therefore mean
    // a main thread, while 43 with 40 is thread 43 of process 40, and the parser must answer 40.
    ev.event_data.exec.process_pid = pid;
    ev.event_data.exec.process_tgid = tgid;
  } else if (what == proc_event::PROC_EVENT_EXIT) {
    ev.event_data.exit.process_pid = pid;
    ev.event_data.exit.process_tgid = tgid;
  } else if (what == proc_event::PROC_EVENT_FORK) {
    ev.event_data.fork.child_pid = pid;
    ev.event_data.fork.child_tgid = tgid;
    ev.event_data.fork.parent_pid = parent;
    ev.event_data.fork.parent_tgid = parent;
  }
  cn_msg cn{};
  cn.id.idx = idx;
  cn.id.val = CN_VAL_PROC;
  // The length agrees with the bytes kept, so an event cut by keep is still a well-formed message
  // with a short payload. The substr cases differ: there the headers promise more than is present.
  cn.len = static_cast<uint16_t>(keep);
  nlmsghdr nh{};
  // Netlink header, connector header and event: with keep at 24 that is 16 + 20 + 24 = 60 bytes.
  nh.nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(sizeof cn + keep));
  nh.nlmsg_type = NLMSG_DONE;
  // Rounded up to netlink's four-byte alignment, so that a second message can be appended directly
  // and still start where a parser looks for it.
  std::string out(NLMSG_ALIGN(nh.nlmsg_len), '\0');
  std::memcpy(out.data(), &nh, sizeof nh);
  std::memcpy(out.data() + NLMSG_HDRLEN, &cn, sizeof cn);
  // Copies from ev, so keep must not exceed sizeof(proc_event).
  std::memcpy(out.data() + NLMSG_HDRLEN + sizeof cn, &ev, keep);
  return out;
}

// One datagram and the exact events it must yield, in order; an empty list means it must be passed
// over. The parent is 0 except for a fork.
struct CParseCase {
  const char* what;
  std::string bytes;
  std::vector<std::tuple<uint32_t, int, int>> events;  // what, pid, parent
};

TEST(ProcEvents, ParsesWhatTheKernelSends) {
  // Where the per-kind data starts. For an exec, head + 4 keeps process_pid but loses
  // process_tgid, so nothing may be told; head + 8 holds both and is enough.
  const size_t head = offsetof(proc_event, event_data);
  const CParseCase cases[] = {
      {"exec", Message(proc_event::PROC_EVENT_EXEC, 42, 42), {{PROC_EVENT_KIND_EXEC, 42, 0}}},
      {"exec by a thread names the process", Message(proc_event::PROC_EVENT_EXEC, 43, 40),
       {{PROC_EVENT_KIND_EXEC, 40, 0}}},
      {"end of a process", Message(proc_event::PROC_EVENT_EXIT, 7, 7), {{PROC_EVENT_KIND_EXIT, 7, 0}}},
      {"end of a thread only", Message(proc_event::PROC_EVENT_EXIT, 8, 7), {}},
      {"fork names the parent", Message(proc_event::PROC_EVENT_FORK, 9, 9, CN_IDX_PROC, sizeof(proc_event), 5),
       {{PROC_EVENT_KIND_FORK, 9, 5}}},
      {"a new thread only", Message(proc_event::PROC_EVENT_FORK, 10, 9), {}},
      {"another connector", Message(proc_event::PROC_EVENT_EXEC, 1, 1, CN_IDX_PROC + 1), {}},
      {"other kinds", Message(proc_event::PROC_EVENT_UID, 1, 1), {}},
      {"event cut before its pids", Message(proc_event::PROC_EVENT_EXEC, 1, 1, CN_IDX_PROC, head + 4), {}},
      {"an older kernel's shorter union", Message(proc_event::PROC_EVENT_EXEC, 5, 5, CN_IDX_PROC, head + 8),
       {{PROC_EVENT_KIND_EXEC, 5, 0}}},
      {"two in one datagram",
       Message(proc_event::PROC_EVENT_EXEC, 3, 3) + Message(proc_event::PROC_EVENT_EXIT, 4, 4),
       {{PROC_EVENT_KIND_EXEC, 3, 0}, {PROC_EVENT_KIND_EXIT, 4, 0}}},
      {"datagram cut inside the second",
       Message(proc_event::PROC_EVENT_EXEC, 3, 3) + Message(proc_event::PROC_EVENT_EXIT, 4, 4).substr(0, 20),
       {{PROC_EVENT_KIND_EXEC, 3, 0}}},
      {"length beyond the datagram", Message(proc_event::PROC_EVENT_EXEC, 3, 3).substr(0, 30), {}},
      {"empty", std::string(), {}},
      {"noise", std::string(64, '\xff'), {}},
  };
  for (const CParseCase& c : cases) {
    std::vector<std::tuple<uint32_t, int, int>> got;
    // Collected in parse order, so the comparison catches a missing, extra or swapped event alike.
    for (const CProcEvent& e : ParseProcEvents(c.bytes)) got.emplace_back(e.what, e.pid, e.parent);
    EXPECT_EQ(got, c.events) << c.what;
  }
}

// One netlink attribute.
std::string Attribute(uint16_t type, const std::string& value) {
  nlattr a{};
  a.nla_type = type;
  // The length counts header and value but not the padding: a 5-byte value gives nla_len 9 in a
  // 12-byte string, and the next attribute starts aligned.
  a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + value.size());
  std::string out(NLA_ALIGN(a.nla_len), '\0');
  std::memcpy(out.data(), &a, sizeof a);
  std::memcpy(out.data() + NLA_HDRLEN, value.data(), value.size());
  return out;
}

// A task statistics message of `family`: the stats of one ended task inside
// an aggregate of `aggregate`, the stats cut to `keep` bytes when given.
std::string TaskExit(uint16_t family, uint16_t aggregate, int pid, int ppid, const char* comm,
                     size_t keep = sizeof(taskstats)) {
  taskstats ts{};
  ts.version = TASKSTATS_VERSION;
  ts.ac_pid = static_cast<uint32_t>(pid);
  ts.ac_ppid = static_cast<uint32_t>(ppid);
  ts.ac_btime = 1700000000;
  // Copies at most one byte less than the field; the zeroed struct supplies the terminator.
  std::strncpy(ts.ac_comm, comm, sizeof ts.ac_comm - 1);
  const std::string stats(reinterpret_cast<const char*>(&ts), keep);
  uint32_t id = static_cast<uint32_t>(pid);
  // The pid attribute comes first and the statistics second, both nested in the aggregate. The
  // inner type stays TASKSTATS_TYPE_PID even for a group's total, so the aggregate's type alone
  // tells those two cases apart.
  const std::string body = Attribute(aggregate, Attribute(TASKSTATS_TYPE_PID, std::string(reinterpret_cast<const char*>(&id), 4)) +
                                                    Attribute(TASKSTATS_TYPE_STATS, stats));
  nlmsghdr nh{};
  nh.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + GENL_HDRLEN + body.size());
  // In generic netlink the message type is the family's number, which the kernel assigns at run
  // time; that is why ParseTaskExits has to be given it.
  nh.nlmsg_type = family;
  genlmsghdr gh{};
  gh.cmd = TASKSTATS_CMD_NEW;
  std::string out(NLMSG_ALIGN(nh.nlmsg_len), '\0');
  std::memcpy(out.data(), &nh, sizeof nh);
  std::memcpy(out.data() + NLMSG_HDRLEN, &gh, sizeof gh);
  std::memcpy(out.data() + NLMSG_HDRLEN + GENL_HDRLEN, body.data(), body.size());
  return out;
}

TEST(TaskExits, ParsesTheEndsTheKernelSends) {
  constexpr uint16_t kFamily = 0x1d;
  // Ends exactly after ac_btime, the last field these cases need. Pid, parent and name lie before
  // it, so this length must parse, and four bytes less, which removes the start time, must yield
  // nothing.
  const size_t older = offsetof(taskstats, ac_btime) + sizeof(uint32_t);
  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::tuple<int, int, std::string>> ends;  // pid, parent, command name
  } cases[] = {
      {"a task's end", TaskExit(kFamily, TASKSTATS_TYPE_AGGR_PID, 42, 7, "orvtrue"), {{42, 7, "orvtrue"}}},
      {"a group's total names no task", TaskExit(kFamily, TASKSTATS_TYPE_AGGR_TGID, 42, 7, "orvtrue"), {}},
      {"another family", TaskExit(kFamily + 1, TASKSTATS_TYPE_AGGR_PID, 42, 7, "orvtrue"), {}},
      {"an older kernel's shorter statistics", TaskExit(kFamily, TASKSTATS_TYPE_AGGR_PID, 5, 1, "sh", older),
       {{5, 1, "sh"}}},
      {"statistics cut before the start time", TaskExit(kFamily, TASKSTATS_TYPE_AGGR_PID, 5, 1, "sh", older - 4),
       {}},
      {"a name of the longest", TaskExit(kFamily, TASKSTATS_TYPE_AGGR_PID, 6, 1, "build-everythin"),
       {{6, 1, "build-everythin"}}},
      {"two in one datagram",
       TaskExit(kFamily, TASKSTATS_TYPE_AGGR_PID, 3, 1, "a") + TaskExit(kFamily, TASKSTATS_TYPE_AGGR_PID, 4, 1, "b"),
       {{3, 1, "a"}, {4, 1, "b"}}},
      {"datagram cut inside", TaskExit(kFamily, TASKSTATS_TYPE_AGGR_PID, 3, 1, "a").substr(0, 60), {}},
      {"empty", std::string(), {}},
      {"noise", std::string(64, '\xff'), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::tuple<int, int, std::string>> got;
    for (const CTaskExit& e : ParseTaskExits(c.bytes, kFamily)) got.emplace_back(e.pid, e.ppid, e.comm);
    EXPECT_EQ(got, c.ends) << c.what;
  }
}

TEST(TaskExits, TheKernelTellsTheEndOfAChildAlreadyReaped) {
  CTaskExitSocket exits;
  const int err = exits.Open();
  if (err != 0) GTEST_SKIP() << "no task statistics here (" << std::strerror(err) << "): needs root";
  exits.SetReceiveBuffer(1 << 20);  // room for the machine's other ends meanwhile
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, arg0, nullptr, nullptr, argv, environ), 0);
  // Reaping first is the point: the pid no longer exists when the message is read, so name and
  // parent have to come from the message itself.
  waitpid(child, nullptr, 0);
  // Told before the reaping, so queued by now; other ends of the machine
  // come too.
  std::vector<CTaskExit> got;
  exits.Drain(got);
  const auto it = std::find_if(got.begin(), got.end(), [&](const CTaskExit& e) { return e.pid == child; });
  ASSERT_NE(it, got.end()) << got.size() << " ends read, none of the child";
  EXPECT_EQ(it->comm, "true");
  EXPECT_EQ(it->ppid, getpid());
  EXPECT_GT(it->btime, 0u);
  exits.Close();
  EXPECT_FALSE(exits.IsOpen());
}

TEST(ProcEvents, TheKernelReportsAChildsExecAndEnd) {
  CProcEventSocket events;
  const int err = events.Open();
  if (err != 0) GTEST_SKIP() << "the process connector refused us (" << std::strerror(err) << "): needs root";
  ASSERT_TRUE(events.IsOpen());
  char arg0[] = "/bin/true";
  char* argv[] = {arg0, nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, arg0, nullptr, nullptr, argv, environ), 0);
  bool exec = false, exit = false;
  std::vector<CProcEvent> got;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(exec && exit) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{events.Fd(), POLLIN, 0};
    // Waits in slices of 100 ms so that the deadline is looked at again even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    got.clear();
    events.Drain(got);
    for (const CProcEvent& e : got) {
      // Both flags stay set once true, because the exec and the end may arrive in different
      // drains.
      exec = exec || (e.what == PROC_EVENT_KIND_EXEC && e.pid == child);
      exit = exit || (e.what == PROC_EVENT_KIND_EXIT && e.pid == child);
    }
  }
  // Reaped after the loop: until then the ended child keeps its pid, so no other process can take
  // the number while events are matched against it.
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(exec);
  EXPECT_TRUE(exit);
  events.Close();
  EXPECT_FALSE(events.IsOpen());
}

// The socket's own filter: the threads of a process come and go, and name
// themselves, without a datagram reaching us; its fork, exec and end do.
// The kernel drops datagrams when the socket is full (other processes on a
// busy machine fork too): a run that lost any says nothing, and runs again.
struct CThreadScenario {
  bool lost = false;   // ENOBUFS: some datagram never reached us
  bool ended = false;  // the child's end came
  std::vector<uint32_t> ours;  // what the kernel said of this process or the child
};

CThreadScenario RunThreadScenario(CProcEventSocket& events) {
  CThreadScenario run;
  // Each thread is joined before the next starts. Without the filter each would add a fork, a name
  // change and an end to the queue.
  for (int i = 0; i < 20; ++i) {
    std::thread([] { prctl(PR_SET_NAME, "orvane-thread"); }).join();
  }
  // A plain fork, not posix_spawn, leaves room to run a thread in the child before its exec.
  const pid_t child = fork();
  if (child == 0) {
    std::thread([] { prctl(PR_SET_NAME, "orvane-thread"); }).join();
    execl("/bin/true", "true", nullptr);
    _exit(127);
  }
  if (child < 0) return run;
  waitpid(child, nullptr, 0);
  // Every datagram up to the child's end, as the kernel wrote it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!run.ended && !run.lost && std::chrono::steady_clock::now() < deadline) {
    pollfd p{events.Fd(), POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    alignas(nlmsghdr) char buffer[8192];
    // Reads the raw datagram instead of calling Drain: the parser passes over thread events, so
    // going through it would hide a filter that let them in.
    const ssize_t n = recv(events.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && errno == ENOBUFS) run.lost = true;
    // The least accepted is 16 + 20 + 16 + 16 = 68 bytes, enough for the four ids of a fork, so
    // the fields read below really arrived. The signed cast lets a result of -1 fail the test as
    // well.
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN + sizeof(cn_msg) + offsetof(proc_event, event_data) + 16)) continue;
    proc_event ev{};
    // Bounded by both the struct and what was received; anything not sent stays zero.
    std::memcpy(&ev, buffer + NLMSG_HDRLEN + sizeof(cn_msg),
                std::min(sizeof ev, static_cast<size_t>(n) - NLMSG_HDRLEN - sizeof(cn_msg)));
    // The pid fields each kind puts first: the process (or the parent).
    const int a = ev.event_data.exec.process_pid, b = ev.event_data.exec.process_tgid;
    const int forkChild = ev.event_data.fork.child_tgid;
    const bool mine = a == getpid() || b == getpid() || a == child || b == child || forkChild == child;
    if (mine) run.ours.push_back(ev.what);
    run.ended = ev.what == proc_event::PROC_EVENT_EXIT && ev.event_data.exit.process_tgid == child;
  }
  return run;
}

TEST(ProcEvents, AThreadsStartEndAndNameNeverReachUs) {
  CProcEventSocket events;
  const int err = events.Open();
  if (err != 0) GTEST_SKIP() << "the process connector refused us (" << std::strerror(err) << "): needs root";
  CThreadScenario run;
  int runs = 0;
  // Repeats only after a loss. A run that lost nothing but never saw the child's end leaves the
  // loop too, and fails below.
  for (; runs < 20; ++runs) {
    run = RunThreadScenario(events);
    if (!run.lost) break;
    // Whatever is still queued belongs to the lost run.
    alignas(nlmsghdr) char buffer[8192];
    // ENOBUFS reports the overflow while older datagrams may still be queued, so reading goes on
    // past it and stops at the error for an empty queue.
    while (recv(events.Fd(), buffer, sizeof buffer, MSG_DONTWAIT) > 0 || errno == ENOBUFS) {
    }
  }
  ASSERT_FALSE(run.lost) << "every one of " << runs << " runs lost datagrams";
  EXPECT_TRUE(run.ended);
  // An exact list: a single thread event let through, from this process or the child, would show
  // as an extra entry.
  EXPECT_EQ(run.ours, (std::vector<uint32_t>{proc_event::PROC_EVENT_FORK, proc_event::PROC_EVENT_EXEC,
                                              proc_event::PROC_EVENT_EXIT}));
}

// A socket opened for some kinds hears only those: of a child that forks,
// execs and ends, the exec socket hears the exec alone, and the other the
// fork and the end; a later child's exec is the sentinel.
TEST(ProcEvents, ASocketHearsOnlyTheKindsItAskedFor) {
  CProcEventSocket execs, rest;
  if (execs.Open(PROC_EVENT_KIND_EXEC) != 0 || rest.Open(PROC_EVENT_KIND_FORK | PROC_EVENT_KIND_EXIT) != 0)
    GTEST_SKIP() << "the process connector needs root";
  rest.SetReceiveBuffer(1 << 20);
  // Starts a child, waits for its end and returns its pid, or -1 if it could not be started.
  const auto run = [] {
    pid_t pid = -1;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return -1;
    waitpid(pid, nullptr, 0);
    return static_cast<int>(pid);
  };
  // Initialised left to right, so the first child has been reaped before the sentinel starts. Once
  // the sentinel's events are in, anything still missing for the first counts as not heard, not as
  // late.
  const int first = run(), sentinel = run();
  ASSERT_GT(first, 0);
  std::vector<CProcEvent> heard, other;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto has = [](const std::vector<CProcEvent>& v, uint32_t what, int pid) {
    return std::any_of(v.begin(), v.end(), [&](const CProcEvent& e) { return e.what == what && e.pid == pid; });
  };
  while (!(has(heard, PROC_EVENT_KIND_EXEC, sentinel) && has(other, PROC_EVENT_KIND_EXIT, sentinel)) &&
         std::chrono::steady_clock::now() < end) {
    pollfd fds[] = {{execs.Fd(), POLLIN, 0}, {rest.Fd(), POLLIN, 0}};
    poll(fds, 2, 100);
    // Both are drained whichever was ready, even after a timeout, so this relies on Drain
    // returning when nothing is queued. The vectors are not cleared between turns, as the checks
    // below need what earlier turns read.
    execs.Drain(heard);
    rest.Drain(other);
  }
  ASSERT_TRUE(has(heard, PROC_EVENT_KIND_EXEC, sentinel)) << "the sentinel's exec never came";
  ASSERT_TRUE(has(other, PROC_EVENT_KIND_EXIT, sentinel)) << "the sentinel's end never came";
  EXPECT_TRUE(has(heard, PROC_EVENT_KIND_EXEC, first));
  EXPECT_TRUE(has(other, PROC_EVENT_KIND_FORK, first));
  EXPECT_TRUE(has(other, PROC_EVENT_KIND_EXIT, first));
  // Holds for the whole machine's events, not just our children's, since the choice is by kind.
  for (const CProcEvent& e : heard) EXPECT_EQ(e.what, PROC_EVENT_KIND_EXEC) << e.pid;
  for (const CProcEvent& e : other) EXPECT_NE(e.what, PROC_EVENT_KIND_EXEC) << e.pid;
  // In the kernel's order: a fork before its exec before its end.
  const auto at = [](const std::vector<CProcEvent>& v, uint32_t what, int pid) {
    for (const CProcEvent& e : v)
      if (e.what == what && e.pid == pid) return e.when;
    // Zero stands for not found; the checks above already report a missing event.
    return uint64_t(0);
  };
  // The events come from two separate queues, so their order of arrival says nothing; the times
  // they carry are compared instead.
  EXPECT_LT(at(other, PROC_EVENT_KIND_FORK, first), at(heard, PROC_EVENT_KIND_EXEC, first));
  EXPECT_LT(at(heard, PROC_EVENT_KIND_EXEC, first), at(other, PROC_EVENT_KIND_EXIT, first));
}

}  // namespace
