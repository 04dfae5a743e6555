// Test support: runs the real Orvane program in a private tree of XDG
// directories and reads its activity log. End-to-end tests of every
// subsystem use it.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

class COrvaneTree {
 public:
  COrvaneTree();   // makes a fresh temporary tree
  ~COrvaneTree();  // ends the instances it started and removes the tree
  COrvaneTree(const COrvaneTree&) = delete;
  COrvaneTree& operator=(const COrvaneTree&) = delete;

  const std::string& Root() const { return m_root; }
  std::string UserDir() const { return m_root + "/config/Orvane"; }
  std::string AllUsersDir() const { return m_root + "/etc/Orvane"; }
  std::string LogPath() const { return UserDir() + "/Orvane.log"; }
  std::string SocketDir() const { return m_root + "/run/Orvane"; }
  // Lets the program see the test's display (default: headless).
  void KeepDisplay(bool keep) { m_bKeepDisplay = keep; }
  // From now on the program runs as this user (setpriv), and the tree is
  // handed to it; the all-users directory stays root's.
  void RunAs(uid_t uid, gid_t gid);
  // "NAME=value" entries that point the program at this tree.
  std::vector<std::string> Environment() const;

  // Starts Orvane with these arguments (no display); returns its pid.
  pid_t Start(const std::vector<std::string>& args = {}, const std::vector<std::string>& extraEnv = {});
  // Runs Orvane to completion; returns its exit status (-1 on time-out).
  int RunToEnd(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // True once the process has ended (reaps it).
  bool WaitExit(pid_t pid, std::chrono::milliseconds limit);
  bool IsRunning(pid_t pid);

  // The log as UTF-8 lines (CR LF and the mark removed), the moved-away
  // older part first.
  std::vector<std::string> LogLines() const;
  // Waits until `count` lines contain `text` (from process `pid` when > 0).
  bool WaitForLog(const std::string& text, std::chrono::milliseconds limit, int count = 1, pid_t pid = 0) const;
  int CountLog(const std::string& text, pid_t pid = 0) const;
  // Like WaitForLog for one line, polling every 200 us (for timing).
  bool WaitForLogFast(const std::string& text, std::chrono::milliseconds limit) const;

  static std::string Program();

 private:
  std::string m_root;
  void Reaped(pid_t pid);
  void RemoveLeftLocks() const;

  std::vector<pid_t> m_started;  // not reaped yet
  std::vector<pid_t> m_ever;
  bool m_bKeepDisplay = false;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
};

// Ends a child as a user would (SIGTERM), so that it lets its locks go;
// one that has not ended after `grace` is killed. Reaps it either way.
void EndChild(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

// Waits until the file exists, polling every 5 ms.
bool WaitForFile(const std::string& path, std::chrono::milliseconds limit);

// Waits until pred() holds, polling every 10 ms; true when it did.
template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}
