// The real program: start-up and shutdown lines, "-closeall", the all-users
// role between instances, and requests over the instance socket.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/instancesocket.h"
#include "platform/textconv.h"
#include "tests/support/orvaneprocess.h"

using namespace std::chrono_literals;

namespace {

// The tests start real processes in a COrvaneTree of their own, wait for the log line that ends
// start-up, and then act on a process by a command-line run, a signal or a frame on its socket.
// What happened is read back from the shared log, counted per pid, and from the exit of the
// process. That wait comes before any request, since the socket path is made from the pid and
// needs a listening instance behind it. Several tests end with a valid close, which also shows
// that the instance still answers.
std::string SocketOf(const COrvaneTree& tree, pid_t pid) {
  return tree.SocketDir() + "/OrvaneMainWnd." + std::to_string(pid);
}

// Kind 0 with code 0x47A is the form in which a close is accepted. The two zero bytes appended to
// the payload are one UTF-16 terminator; the same kind of frame without it is among those dropped
// in BadFramesAreDroppedAndGoodOnesStillWork.
CInstanceFrame CloseFrame() {
  CInstanceFrame f{0, 0x47A, WideToUtf16le(L"orvane -closeall")};
  f.payload.append(2, '\0');
  return f;
}

// Writes raw bytes to an instance socket and closes.
bool SendRaw(const std::string& path, const std::string& bytes) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  // MSG_NOSIGNAL turns a hang-up by the instance into an error return; without it SIGPIPE would
  // end the test program. True means only that the kernel took all the bytes, not that the
  // instance accepted them.
  const bool ok = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  close(fd);
  return ok;
}

TEST(Instances, StartsAndClosesAll) {
  COrvaneTree tree;
  const pid_t pid = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, pid));
  const auto lines = tree.LogLines();
  // Fatal, because lines[0] is read next and an empty log would be indexed out of range.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_NE(lines[0].find("Starting new instance of Orvane"), std::string::npos);
  EXPECT_EQ(tree.CountLog("No other instance found. This instance is handling AllUsers triggers.", pid), 1);
  EXPECT_EQ(tree.CountLog("Read settings.", pid), 1);
  EXPECT_EQ(tree.CountLog("Init listeners.", pid), 1);

  EXPECT_EQ(tree.RunToEnd({"-CloseAll"}), 0);
  ASSERT_TRUE(tree.WaitExit(pid, 5s));
  EXPECT_EQ(tree.CountLog("Closing this instance of Orvane", pid), 1);
}

TEST(Instances, CloseAllEndsFiveInstancesAndReturnsAtOnceWithNone) {
  COrvaneTree tree;
  std::vector<pid_t> pids;
  // One instance of the user handles its rules; the others wait.
  for (int i = 0; i < 5; ++i) pids.push_back(tree.Start({"-wait"}));
  for (pid_t pid : pids) ASSERT_TRUE(tree.WaitForLog("Initiation done", 10s, 1, pid));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tree.RunToEnd({"--x-CLOSEALL-y"}), 0);  // found anywhere, in any case
  for (pid_t pid : pids) EXPECT_TRUE(tree.WaitExit(pid, 5s));
  const auto took = std::chrono::steady_clock::now() - start;
  std::printf("closing five instances took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  for (pid_t pid : pids) EXPECT_EQ(tree.CountLog("Closing this instance of Orvane", pid), 1);

  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(tree.RunToEnd({"-closeall"}), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
}

TEST(Instances, CloseAllRemovesStaleSockets) {
  COrvaneTree tree;
  const pid_t pid = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done", 10s, 1, pid));
  // SIGKILL cannot be caught, so the process has no chance to remove its socket file. The check
  // for exactly one socket below makes sure there is a stale one to clean up.
  kill(pid, SIGKILL);
  ASSERT_TRUE(tree.WaitExit(pid, 5s));
  ASSERT_EQ(ListInstanceSockets(tree.SocketDir()).size(), 1u);
  EXPECT_EQ(tree.RunToEnd({"-closeall"}, 5s), 0);
  EXPECT_TRUE(ListInstanceSockets(tree.SocketDir()).empty());
}

TEST(Instances, SecondInstanceTakesTheRoleAfterTheFirstIsKilled) {
  COrvaneTree tree;
  const pid_t first = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done", 10s, 1, first));
  const pid_t second = tree.Start({"-wait"});
  ASSERT_TRUE(tree.WaitForLog("Initiation done", 10s, 1, second));
  const std::string another = "Another instance is handling AllUsers triggers.";
  const std::string mine = "No other instance found. This instance is handling AllUsers triggers.";
  EXPECT_EQ(tree.CountLog(another, second), 1);
  // The 5-second retry logs the line again.
  ASSERT_TRUE(tree.WaitForLog(another, 8s, 2, second));
  EXPECT_EQ(tree.CountLog(mine, second), 0);

  kill(first, SIGKILL);
  ASSERT_TRUE(tree.WaitExit(first, 5s));
  const int before = tree.CountLog(another, second);
  // The first attempt after the owner died finds the mutex abandoned (one
  // more "Another instance" line); the next one takes the role.
  ASSERT_TRUE(tree.WaitForLog(mine, 14s, 1, second));
  EXPECT_EQ(tree.CountLog(another, second), before + 1);
  kill(second, SIGTERM);
  ASSERT_TRUE(tree.WaitExit(second, 5s));
  EXPECT_EQ(tree.CountLog("Closing this instance of Orvane", second), 1);
}

TEST(Instances, BadFramesAreDroppedAndGoodOnesStillWork) {
  COrvaneTree tree;
  const pid_t pid = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done", 10s, 1, pid));
  const std::string path = SocketOf(tree, pid);
  auto header = [](uint32_t kind, uint32_t code, uint32_t count) {
    // An empty payload makes EncodeFrame return the bare header. The length at offset 8 is then
    // overwritten, low byte first, so that it can disagree with what follows: 40 becomes 28 00 00
    // 00, while only the 5 bytes of "short" are sent.
    std::string h = EncodeFrame({kind, code, ""});
    for (int i = 0; i < 4; ++i) h[8 + size_t(i)] = char((count >> (8 * i)) & 0xFF);
    return h;
  };
  // Two bytes for the letter and two for the terminator make 4, the length given in the
  // unknown-kind frame below, so that its kind is the only thing wrong with it.
  const std::string text = WideToUtf16le(L"x") + std::string(2, '\0');
  const std::vector<std::string> bad = {
      "garbage that is no frame",
      std::string(5, '\xFF'),
      header(0, 0x47A, 40) + "short",                         // truncated payload
      header(9, 0x47A, 4) + text,                              // unknown kind
      EncodeFrame({0, 0x478, text}),                           // reload is only accepted as a posted message
      EncodeFrame({0, 0x1234, text}),                          // unknown code
      EncodeFrame({1, 0x47A, ""}),                             // close is only accepted as copy data
      EncodeFrame({0, 0x47A, "odd"}),                          // not UTF-16
      EncodeFrame({0, 0x47A, WideToUtf16le(L"no terminator")}),
      header(0, 0x47A, 0xFFFFFFFF),                            // absurd size
  };
  // A true result shows delivery only. That the frames had no effect is seen further down: the
  // process still runs and has logged no closing line, although several of them carry the close
  // code.
  for (const auto& bytes : bad) EXPECT_TRUE(SendRaw(path, bytes));
  // A peer that connects and sends nothing is dropped too: the instance
  // hangs up on it.
  const int idle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // A reload is accepted: it sets the watch on the settings folder up again.
  const std::string rewatch = "Successfully added a watch on folder " + tree.UserDir();
  // Start-up has already logged this line, so the reload is recognised by one more than the count
  // so far. If it stands at 1, the wait is for the second.
  const int watches = tree.CountLog(rewatch, pid);
  ASSERT_GE(watches, 1);
  // The same code as in the rejected list, but with kind 1 and no payload. It is sent while the
  // silent peer is still connected, so that peer must not hold up others.
  EXPECT_EQ(SendFrameTo(path, {1, 0x478, ""}), SendResult::Sent);
  EXPECT_TRUE(tree.WaitForLog(rewatch, 10s, watches + 1, pid));

  pollfd hangup{idle, POLLIN, 0};
  ASSERT_EQ(poll(&hangup, 1, 10000), 1) << "the idle peer was never dropped";
  char byte;
  // A hang-up also makes the socket readable; recv returning 0 tells the end of the stream from
  // data or an error.
  EXPECT_EQ(recv(idle, &byte, 1, 0), 0);
  close(idle);
  EXPECT_TRUE(tree.IsRunning(pid));
  EXPECT_EQ(tree.CountLog("Closing this instance of Orvane", pid), 0);

  EXPECT_EQ(SendFrameTo(path, CloseFrame()), SendResult::Sent);
  EXPECT_TRUE(tree.WaitExit(pid, 5s));
}

TEST(Instances, FramesFromAnotherUserAreDropped) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  COrvaneTree tree;
  const pid_t pid = tree.Start();
  ASSERT_TRUE(tree.WaitForLog("Initiation done", 10s, 1, pid));
  const std::string path = SocketOf(tree, pid);
  const std::string frame = EncodeFrame(CloseFrame());
  std::string hex;
  for (unsigned char c : frame) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // "nobody" keeps only the right to pass our private directory, so its
  // connection reaches the instance (connect succeeds) and the peer check is
  // what stops it.
  const std::string cmd =
      "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override,+dac_read_search "
      "--ambient-caps=+dac_override,+dac_read_search /usr/bin/python3 -c \"import socket,sys\n"
      "s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1])\n"
      "try: s.sendall(bytes.fromhex(sys.argv[2]))\n"
      "except OSError: pass  # the instance may hang up on us first\n"
      "s.close()\" '" + path + "' " + hex;
  const std::string rewatch = "Successfully added a watch on folder " + tree.UserDir();
  const int watches = tree.CountLog(rewatch, pid);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Our own reload, accepted after that connection, has been done: the
  // other user's close would have been before it.
  EXPECT_EQ(SendFrameTo(path, {1, 0x478, ""}), SendResult::Sent);
  EXPECT_TRUE(tree.WaitForLog(rewatch, 10s, watches + 1, pid));
  EXPECT_TRUE(tree.IsRunning(pid));
  EXPECT_EQ(tree.CountLog("Closing this instance of Orvane", pid), 0);
  EXPECT_EQ(SendFrameTo(path, CloseFrame()), SendResult::Sent);
  EXPECT_TRUE(tree.WaitExit(pid, 5s));
}

TEST(Instances, WizardRequestWithoutDisplayFindsNoWindow) {
  COrvaneTree tree;
  const pid_t pid = tree.Start({"-nf"}, {"PATH=/nonexistent"});
  // Start-up waits for the wizard window, finds none without a display,
  // and carries on.
  ASSERT_TRUE(tree.WaitForLog("Initiation done", 15s, 1, pid));
  kill(pid, SIGINT);
  EXPECT_TRUE(tree.WaitExit(pid, 5s));
  EXPECT_EQ(tree.CountLog("Closing this instance of Orvane", pid), 1);
}

TEST(Instances, SignWithoutASettingsFileEndsEarly) {
  COrvaneTree tree;
  EXPECT_EQ(tree.RunToEnd({"-sign"}), 0);
  // No pid is given, so the whole log counts; the tree is new and holds only this run.
  EXPECT_EQ(tree.CountLog("No local ini-file exists. Can't sign it"), 1);
  EXPECT_EQ(tree.CountLog("Initiation done"), 0);
}

// "-service": the instance runs the all-users rules only; the user's own
// rules are left out (the built-in ones still run).
TEST(Instances, ServiceOptionLeavesTheUsersRulesOut) {
  COrvaneTree tree;
  const std::string watched = tree.Root() + "/watched";
  std::filesystem::create_directories(watched);
  std::filesystem::create_directories(tree.UserDir());
  {
    // The inner block closes the stream, so the file is complete on disk before the signing run
    // reads it.
    std::ofstream ini(tree.UserDir() + "/Settings.ini");
    ini << "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=\"" << watched
        << "\"\nFilter1=\nModCommand1=true\nunused1=0\nOption1=1\nTriggerCount1=1\n";
  }
  ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  const std::string mine = "Successfully added a watch on folder " + watched;
  const std::string builtIn = "Successfully added a watch on folder " + tree.UserDir();
  struct Case {
    std::vector<std::string> args;
    int userWatches;
  };
  // The plain start is the control: it shows that the rule works and that its absence under
  // "-service" comes from the option.
  for (const Case& c : {Case{{"-service"}, 0}, Case{{}, 1}}) {
    const pid_t pid = tree.Start(c.args);
    ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, pid));
    EXPECT_EQ(tree.CountLog(builtIn, pid), 1);
    EXPECT_EQ(tree.CountLog(mine, pid), c.userWatches) << (c.args.empty() ? "plain" : c.args[0]);
    // Each instance is gone before the next starts, so the two never run together. Both write to
    // one log, which is why the counts go by pid.
    kill(pid, SIGTERM);
    ASSERT_TRUE(tree.WaitExit(pid, 5s));
  }
}

}  // namespace
