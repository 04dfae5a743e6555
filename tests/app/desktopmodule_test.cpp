// The desktop module, against the real program: an instance without a
// display maps none of the libraries only a display needs (nor the crypto
// library, which its signer helper maps); one on a
// display loads the module and shows its tray icon; and a module that is
// missing or does not load is said in the log while the instance runs on
// without it, its rules firing. The desktop cases run under
// tests/support/run-desktop (ORVANE_TEST_DESKTOP set), the others anywhere.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/orvaneprocess.h"
#include "tests/support/testfiles.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What only showing something needs: none of it in a headless instance.
constexpr const char* kDesktopLibraries[] = {
    "liborvane-desktop", "libQt6Widgets", "libQt6Gui", "libxcb", "libX11", "libEGL", "libGL",
    "libOpenGL", "libfontconfig", "libfreetype", "libharfbuzz", "libpng", "libxkbcommon", "libQt6XcbQpa",
};

std::vector<std::string> MappedDesktopLibraries(pid_t pid) {
  std::vector<std::string> found;
  const std::string maps = ReadFileBytes("/proc/" + std::to_string(pid) + "/maps");
  for (const char* lib : kDesktopLibraries)
    if (maps.find(std::string("/") + lib) != std::string::npos) found.push_back(lib);
  return found;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

class DesktopModule : public testing::Test {
 protected:
  // One folder rule that touches Fired() for a new file in Watched().
  void WriteRule() {
    fs::create_directories(m_tree.UserDir());
    fs::create_directories(Watched());
    std::ofstream(m_tree.UserDir() + "/Settings.ini")
        << "[GENERAL]\nFileVersion=2\nShowTrayIcon=1\n[FOLDER]\nFolderName1=\"" << Watched()
        << "\"\nFilter1=*\nModCommand1=/usr/bin/touch " << Fired() << "\nunused1=0\nOption1=1\nTriggerCount1=1\n";
    ASSERT_EQ(m_tree.RunToEnd({"-sign"}), 0);
  }
  std::string Watched() const { return m_tree.Root() + "/watched"; }
  std::string Fired() const { return m_tree.Root() + "/fired"; }

  void ExpectRuleFires() {
    std::ofstream(Watched() + "/new.txt") << "x";
    EXPECT_TRUE(WaitForFile(Fired(), 20s)) << "the folder rule did not fire";
  }

  COrvaneTree m_tree;
};

TEST_F(DesktopModule, AnInstanceWithoutADisplayMapsNoDesktopLibrary) {
  WriteRule();
  const pid_t pid = m_tree.Start();
  ASSERT_TRUE(m_tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));
  ExpectRuleFires();
  EXPECT_EQ(Join(MappedDesktopLibraries(pid)), "");
  EXPECT_EQ(m_tree.CountLog("The desktop module"), 0);
  // Its signatures were checked by the signer helper, not in the instance.
  EXPECT_EQ(ReadFileBytes("/proc/" + std::to_string(pid) + "/maps").find("/libcrypto"), std::string::npos);
}

TEST_F(DesktopModule, OnADisplayTheModuleIsLoadedAndTheTrayIconShown) {
  const char* desktop = std::getenv("ORVANE_TEST_DESKTOP");
  if (!desktop) GTEST_SKIP() << "needs tests/support/run-desktop";
  WriteRule();
  m_tree.KeepDisplay(true);
  const pid_t pid = m_tree.Start();
  ASSERT_TRUE(m_tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));
  const std::vector<std::string> mapped = MappedDesktopLibraries(pid);
  EXPECT_NE(std::find(mapped.begin(), mapped.end(), "liborvane-desktop"), mapped.end()) << Join(mapped);
  EXPECT_NE(std::find(mapped.begin(), mapped.end(), "libQt6Widgets"), mapped.end()) << Join(mapped);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string log = ReadFileBytes(std::string(desktop) + "/tray.log");
        return log.find("RegisterStatusNotifierItem") != std::string::npos;
      },
      20s))
      << "the tray icon was not registered";
  ExpectRuleFires();
  EXPECT_EQ(m_tree.CountLog("The desktop module"), 0);
}

// A copy of the program (and its signer) in a folder of its own, beside the
// module as the case leaves it, run with a display platform so that it looks for it.
struct ModuleCase {
  const char* name;
  const char* module;  // "": none; else the module file's bytes ("@path": a copy of that file)
  const char* why;     // part of the reason the log gives
};

class BadModule : public DesktopModule, public testing::WithParamInterface<ModuleCase> {};

TEST_P(BadModule, IsSaidInTheLogAndTheInstanceRunsWithoutIt) {
  const ModuleCase& c = GetParam();
  WriteRule();
  const std::string dir = m_tree.Root() + "/program";
  fs::create_directories(dir);
  fs::copy_file(COrvaneTree::Program(), dir + "/Orvane");
  fs::copy_file(fs::path(COrvaneTree::Program()).parent_path() / "orvane-signer", dir + "/orvane-signer");
  const std::string module = dir + "/liborvane-desktop.so";
  const std::string bytes = c.module;
  if (bytes.rfind('@', 0) == 0) fs::copy_file(bytes.substr(1), module);
  else if (!bytes.empty()) WriteFileBytes(module, bytes);

  std::vector<std::string> env = m_tree.Environment();
  env.push_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = dir + "/Orvane";
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  struct Ender {
    pid_t pid;
    ~Ender() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } ender{pid};

  ASSERT_TRUE(m_tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));
  bool said = false;
  for (const std::string& line : m_tree.LogLines())
    said = said || (line.find("The desktop module " + module + " cannot be used: ") != std::string::npos &&
                    line.find(c.why) != std::string::npos &&
                    line.find("This instance runs without its tray icon and settings sheet.") != std::string::npos);
  EXPECT_TRUE(said) << "no log line that says why the module was not used";
  ExpectRuleFires();
  const std::vector<std::string> mapped = MappedDesktopLibraries(pid);
  EXPECT_EQ(std::find(mapped.begin(), mapped.end(), "liborvane-desktop"), mapped.end()) << Join(mapped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadModule,
    testing::Values(ModuleCase{"Missing", "", "No such file"}, ModuleCase{"NotALibrary", "not a shared object\n", "liborvane-desktop.so"},
                    ModuleCase{"NoEntry", "@/usr/lib/x86_64-linux-gnu/libz.so.1", "OrvaneDesktopEntry"}),
    [](const testing::TestParamInfo<ModuleCase>& info) { return std::string(info.param.name); });

}  // namespace
