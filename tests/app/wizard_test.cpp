// "-nf" on a desktop: start-up opens the wizard page through xdg-open (by a
// redirect page that keeps its query), finds the window titled with its
// pid, and waits until that window has gone.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "tests/support/orvaneprocess.h"

using namespace std::chrono_literals;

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
