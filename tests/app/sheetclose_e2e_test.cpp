// The settings sheet of the real program on a desktop with a window manager,
// driven from outside as a person would: opened by "Orvane -settings" with
// no instance running (the menu entry), by "Orvane -settings" to the running
// instance and by the tray menu, and closed by OK, Cancel and Escape. Every
// time the instance goes on running, the rules of the settings saved by OK
// fire at once, and what changed in a watched folder while the sheet was
// open is reported, once, after it has closed (nothing fires under the
// rules being edited).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/orvaneprocess.h"
#include "tests/support/testfiles.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSheetTitle = "Orvane Settings";

std::string Output(const std::string& command) {
  std::string out;
  if (std::FILE* p = popen(command.c_str(), "r")) {
    char buf[512];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
  }
  return out;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

int Shell(const std::string& command) { return std::system(command.c_str()); }

// The sheet's X window (the client window, inside the manager's frame).
std::string SheetWindow() {
  std::string id = Output(std::string("xdotool search --onlyvisible --name '^") + kSheetTitle + "$' 2>/dev/null");
  if (const size_t nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
  return id;
}

// The window manager reparents the sheet into its frame, so it is looked
// for in the whole tree of windows, not among the root's children.
bool SheetOpenIn(pid_t pid) {
  const std::string window = SheetWindow();
  return !window.empty() && Output("xdotool getwindowpid " + window + " 2>/dev/null") == std::to_string(pid) + "\n";
}

enum class EOpen { MenuEntryNoInstance, SettingsCommand, TrayMenu };
enum class EClose { Ok, Cancel, Escape };

const char* Name(EOpen o) {
  switch (o) {
    case EOpen::MenuEntryNoInstance: return "the menu entry with no instance running";
    case EOpen::SettingsCommand: return "Orvane -settings";
    case EOpen::TrayMenu: return "the tray menu";
  }
  return "";
}
const char* Name(EClose c) { return c == EClose::Ok ? "OK" : c == EClose::Cancel ? "Cancel" : "Escape"; }

class SheetClose : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/run-desktop with ORVANE_TEST_WM=1";
    ASSERT_EQ(Shell("command -v xdotool >/dev/null"), 0) << "xdotool is missing (scripts/bootstrap)";
    tree.KeepDisplay(true);
    watched = tree.Root() + "/watched";
    fs::create_directories(watched);
    fs::create_directories(tree.UserDir());
    std::ofstream(tree.UserDir() + "/Settings.ini")
        << "[GENERAL]\nFileVersion=2\n[FOLDER]\nFolderName1=\"" << watched
        << "\"\nFilter1=\nModCommand1=/bin/true\nOption1=3\nTriggerCount1=1\n";
    ASSERT_EQ(tree.RunToEnd({"-sign"}), 0);
  }

  std::string WatchLine() const { return "Successfully added a watch on folder " + watched; }
  int Watches(pid_t pid) const { return tree.CountLog(WatchLine(), pid); }
  std::string FiredLine(const std::string& file, const char* what) const {
    return "The file " + watched + "/" + file + " in " + watched + " was " + what;
  }
  bool Fired(const std::string& file) const { return tree.CountLog(FiredLine(file, "ADD")) > 0; }
  // Where a line stands in the log: the first holding text, or the k-th
  // of process pid holding it (-1: nowhere).
  long LineOf(const std::string& text, pid_t pid = 0, int k = 1) const {
    const std::vector<std::string> lines = tree.LogLines();
    const std::string tag = "\t" + std::to_string(pid) + "\t";
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(text) != std::string::npos && (pid == 0 || lines[i].find(tag) != std::string::npos) &&
          --k == 0)
        return static_cast<long>(i);
    return -1;
  }

  void Close(const std::string& window, EClose how) {
    switch (how) {
      case EClose::Ok:
        // The sheet opens on a page whose focus is in its rule list: Enter
        // is the sheet's default button.
        ASSERT_EQ(Shell("xdotool key --clearmodifiers Return"), 0);
        break;
      case EClose::Escape:
        ASSERT_EQ(Shell("xdotool key --clearmodifiers Escape"), 0);
        break;
      case EClose::Cancel: {
        // The button row ends with Cancel at the sheet's bottom right corner.
        const std::string geometry = Output("xdotool getwindowgeometry --shell " + window);
        auto value = [&geometry](const std::string& name) {
          const size_t at = geometry.find(name + "=");
          return at == std::string::npos ? -1 : std::stoi(geometry.substr(at + name.size() + 1));
        };
        const int width = value("WIDTH"), height = value("HEIGHT");
        ASSERT_GT(width, 100) << geometry;
        ASSERT_EQ(Shell("xdotool mousemove --window " + window + " " + std::to_string(width - 30) + " " +
                      std::to_string(height - 22) + " click 1"),
                  0);
        break;
      }
    }
  }

  COrvaneTree tree;
  std::string watched;
};

TEST_F(SheetClose, EveryWayOpenedAndClosedTheInstanceRunsAndItsRulesFire) {
  int n = 0;
  for (EClose close : {EClose::Ok, EClose::Cancel, EClose::Escape}) {
    pid_t pid = -1;
    // Files that go while a sheet is open, there before the instance starts
    // (a removal soon after the file's own addition would be taken for a
    // repeat of it).
    for (int k = 1; k <= 3; ++k) WriteFileBytes(watched + "/gone" + std::to_string(n + k), "x");
    for (EOpen open : {EOpen::MenuEntryNoInstance, EOpen::SettingsCommand, EOpen::TrayMenu}) {
      SCOPED_TRACE(std::string("opened by ") + Name(open) + ", closed by " + Name(close));
      ++n;
      const std::string tag = std::to_string(n);
      switch (open) {
        case EOpen::MenuEntryNoInstance:
          pid = tree.Start({"-settings"});
          ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));
          break;
        case EOpen::SettingsCommand:
          ASSERT_EQ(tree.RunToEnd({"-settings"}), 0);
          break;
        case EOpen::TrayMenu:
          ASSERT_TRUE(WaitUntil([&] { return Shell(std::string(ORVANE_SOURCE_DIR) + "/tests/support/tray-menu-click " +
                                               std::to_string(pid) + " 'Orvane Settings...' 2>/dev/null") == 0; },
                              10s))
              << "the tray menu has no entry \"Orvane Settings...\"";
          break;
      }
      ASSERT_TRUE(WaitUntil([&] { return SheetOpenIn(pid); }, 15s)) << "no sheet";
      const std::string window = SheetWindow();
      ASSERT_EQ(Shell("xdotool windowactivate --sync " + window + " >/dev/null 2>&1"), 0);

      const int watchesBefore = Watches(pid);
      // Changes while the sheet is open: nothing fires under the rules being
      // edited; they are reported once the sheet has closed.
      WriteFileBytes(watched + "/during" + tag, "x");
      fs::remove(watched + "/gone" + tag);
      const ino_t fileBefore = Inode(tree.UserDir() + "/Settings.ini");
      Close(window, close);
      ASSERT_TRUE(WaitUntil([&] { return SheetWindow().empty(); }, 10s)) << "the sheet stays open";

      // The listeners start again once the sheet has gone.
      ASSERT_TRUE(WaitUntil([&] { return Watches(pid) > watchesBefore; }, 10s)) << "the folder is not watched again";
      for (const auto& [file, what] : {std::pair<std::string, const char*>{"during" + tag, "ADD"},
                                       std::pair<std::string, const char*>{"gone" + tag, "DELETE"}}) {
        EXPECT_TRUE(WaitUntil([&] { return tree.CountLog(FiredLine(file, what)) > 0; }, 10s))
            << file << " " << what << ": a change made while the sheet was open is lost";
        EXPECT_EQ(tree.CountLog(FiredLine(file, what)), 1) << file << " " << what;
        EXPECT_GT(LineOf(FiredLine(file, what)), LineOf(WatchLine(), pid, watchesBefore + 1))
            << file << " " << what << " fired while the sheet was open";
      }
      const std::string after = "after" + tag;
      WriteFileBytes(watched + "/" + after, "x");
      EXPECT_TRUE(WaitUntil([&] { return Fired(after); }, 10s)) << "the folder rule no longer fires";
      // The firing above came later than any end would have: still running.
      EXPECT_EQ(tree.CountLog("Closing this instance of Orvane", pid), 0) << "the instance ended with its sheet";
      ASSERT_TRUE(tree.IsRunning(pid));

      // OK saved and signed the settings whose rule has just fired; Cancel
      // and Escape saved nothing.
      // (A save writes a new file and renames it over the old one.)
      EXPECT_EQ(Inode(tree.UserDir() + "/Settings.ini") != fileBefore, close == EClose::Ok);
    }
    ASSERT_EQ(tree.RunToEnd({"-closeall"}), 0);
    ASSERT_TRUE(tree.WaitExit(pid, 10s));
    EXPECT_EQ(tree.CountLog("Closing this instance of Orvane", pid), 1);
  }
}

}  // namespace
