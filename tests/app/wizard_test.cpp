// "-nf" on a desktop: start-up opens the wizard page through xdg-open (by a
// redirect page that keeps its query), finds the window titled with its
// pid, and waits until that window has gone; with the real page in
// Chromium too, where the page titles itself from the query of its address.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/x11.h"
#include "tests/support/orvaneprocess.h"

using namespace std::chrono_literals;

namespace {

template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  return pred();
}

// True while `waiter` holds a pidfd on `pid`: the wait for the wizard.
bool IsWaitingFor(pid_t waiter, pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(waiter) + "/fdinfo";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* e = readdir(d)) {
    std::ifstream in(dir + "/" + e->d_name);
    for (std::string line; !found && std::getline(in, line);) found = line == "Pid:\t" + std::to_string(pid);
  }
  closedir(d);
  return found;
}

std::string OnPath(const std::string& name) {
  std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');)
    if (access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return {};
}

}  // namespace

TEST(Wizard, StartUpWaitsForTheWizardWindow) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/run-desktop";
  COrvaneTree tree;
  tree.KeepDisplay(true);
  const std::string bin = tree.Root() + "/bin";
  mkdir(bin.c_str(), 0755);
  const std::string marker = tree.Root() + "/wizard-closed";
  const std::string calls = tree.Root() + "/xdg-open.calls";
  // xdg-open gets a redirect page (it would drop a file address's query);
  // the page's own address ends in the encoded "<command line> <pid>"; the
  // window a browser would show carries the pid in its title.
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\n"
                                   << "url=$(sed -n 's/.*url=\\([^\"]*\\)\".*/\\1/p' \"$1\")\n"
                                   << "echo \"$url\" > " << calls << "\n"
                                   << "pid=$(echo \"$url\" | sed 's/.*%20\\([0-9]*\\)$/\\1/')\n"
                                   << "exec " << TITLED_WINDOW << " \"Kelmora Orvane Script wizard $pid\" 4000 "
                                   << marker << "\n";
  chmod((bin + "/xdg-open").c_str(), 0755);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = tree.Start({"-NF"}, {"PATH=" + bin + ":/usr/bin:/bin"});
  ASSERT_TRUE(tree.WaitForLog("Initiation done", 20s, 1, pid));
  const auto took = std::chrono::steady_clock::now() - start;
  struct stat st{};
  EXPECT_EQ(stat(marker.c_str(), &st), 0) << "start-up finished while the wizard was still open";
  EXPECT_GE(took, 3900ms);

  std::ifstream in(calls);
  std::string url;
  std::getline(in, url);
  EXPECT_EQ(url.rfind("file://", 0), 0u) << url;
  EXPECT_NE(url.find("/wizard.html?"), std::string::npos) << url;
  EXPECT_NE(url.find("-nf%20" + std::to_string(pid)), std::string::npos) << url;
  kill(pid, SIGTERM);
  EXPECT_TRUE(tree.WaitExit(pid, 5s));
}

TEST(Wizard, StartUpWaitsForThePageInChromium) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/run-desktop";
  const std::string chromium = OnPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH (scripts/bootstrap installs it)";
  COrvaneTree tree;
  tree.KeepDisplay(true);
  const std::string bin = tree.Root() + "/bin";
  mkdir(bin.c_str(), 0755);
  mkdir((tree.Root() + "/tmp").c_str(), 0700);
  // The page is the one that ships beside the program; the browser gets a
  // fresh profile, a temporary folder in the tree (a browser that is ended
  // leaves its singleton's folder there) and no network of its own making.
  // As xdg-open does, a path is opened as its file address.
  std::ofstream(bin + "/xdg-open") << "#!/bin/sh\n"
                                   << "u=\"$1\"; case \"$u\" in /*) u=\"file://$u\";; esac\n"
                                   << "TMPDIR=" << tree.Root() << "/tmp exec " << chromium << (geteuid() == 0 ? " --no-sandbox" : "")
                                   << " --disable-gpu --disable-quic --no-first-run --disable-background-networking"
                                   << " --disable-component-update --disable-sync --user-data-dir=" << tree.Root()
                                   << "/profile --app=\"$u\" >" << tree.Root() << "/chromium.log 2>&1\n";
  chmod((bin + "/xdg-open").c_str(), 0755);

  // Start-up looks for the window 2.5 s after opening the page: a browser
  // read from a cold disk could miss that on a slow machine.
  ASSERT_EQ(std::system((chromium + " --version >/dev/null 2>&1").c_str()), 0);
  const pid_t pid = tree.Start({"-nf"}, {"PATH=" + bin + ":/usr/bin:/bin"});
  const std::string title = "Kelmora Orvane Script wizard " + std::to_string(pid);
  std::vector<pid_t> owners;
  auto told = [&] {
    std::ifstream in(tree.Root() + "/chromium.log");
    std::string out = "chromium said:\n" + std::string(std::istreambuf_iterator<char>(in), {}) + "Orvane logged:\n";
    for (const std::string& line : tree.LogLines()) out += line + "\n";
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return !(owners = FindWindowPidsByTitle(title)).empty(); }, 60s))
      << "no window titled \"" << title << "\"\n" << told();
  ASSERT_TRUE(WaitFor([&] { return IsWaitingFor(pid, owners.front()) || tree.CountLog("Initiation done", pid); }, 30s));
  ASSERT_EQ(tree.CountLog("Initiation done", pid), 0) << "start-up went on without waiting for the page\n" << told();
  ASSERT_TRUE(IsWaitingFor(pid, owners.front()));

  kill(owners.front(), SIGTERM);  // the person closes the browser
  EXPECT_TRUE(tree.WaitForLog("Initiation done", 30s, 1, pid));
  kill(pid, SIGTERM);
  EXPECT_TRUE(tree.WaitExit(pid, 5s));
}
