// Showing the activity log in a window over a desktop of the test's own
// (desktop entries and mimeapps.list in temporary XDG folders, recording
// programs on PATH, started as real children): a default text handler that
// opens a window is used through xdg-open, one that needs a terminal gives
// way to another handler, else to a terminal emulator running it, else to a
// message; and the command line that an entry's Exec gives for a file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/testfiles.h"
#include "tests/ui/uitest.h"
#include "ui/desktophandlers.h"

namespace {

// Runs a table of Exec lines through CommandFor, which must give an argument list and no shell
// string, then checks which entry texts ParseEntry accepts and what it reads from them.
TEST(DesktopHandlers, ExecGivesTheFileAsOneArgument) {
  struct Case {
    const char* exec;
    QStringList want;
  };
  // Blanks, an apostrophe and double quotes in the path: any step that split or unquoted the file
  // name would change the list and fail the comparison.
  const QString f = QStringLiteral("/tmp/my log's \"file\".log");
  const Case cases[] = {
      {"ed %f", {"ed", f}},
      {"ed", {"ed", f}},
      {"ed --new-window %U", {"ed", "--new-window", f}},
      {"\"/opt/my ed/ed\" %u", {"/opt/my ed/ed", f}},
      {"ed %i %c %k %F", {"ed", f}},
      {"ed --ratio=100%% %f", {"ed", "--ratio=100%", f}},
      {"ed --file=%f", {"ed", "--file=" + f}},
  };
  for (const Case& c : cases) {
    CDesktopEntry e;
    e.exec = QString::fromLatin1(c.exec);
    EXPECT_EQ(CDesktopHandlers::CommandFor(e, f), c.want) << c.exec;
  }
  // An entry that is not an application, and an application without Exec, both give no entry.
  EXPECT_FALSE(CDesktopHandlers::ParseEntry("a.desktop", "[Desktop Entry]\nType=Link\nURL=x\n"));
  EXPECT_FALSE(CDesktopHandlers::ParseEntry("a.desktop", "[Desktop Entry]\nType=Application\n"));
  // The action group comes first and has its own Exec, so reading keys without regard to their
  // group would give "wrong". The semicolon that ends MimeType must not add an empty third type.
  const auto e = CDesktopHandlers::ParseEntry(
      "a.desktop", "[Desktop Action new]\nExec=wrong\n[Desktop Entry]\nType=Application\nExec=ed %f\nTerminal=true\n"
                   "MimeType=text/plain;text/x-log;\n");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->exec, "ed %f");
  EXPECT_TRUE(e->terminal);
  EXPECT_EQ(e->mimeTypes, QStringList({"text/plain", "text/x-log"}));
}

// Changes the environment of the whole process and puts it back when destroyed, so two of these
// must not overlap other than nested.
class CDesktop {
 public:
  // m_root is initialized from m_core, so m_core has to stay declared before it.
  CDesktop() : m_root(m_core.Root()) {
    // mkdir makes one level at a time, so /data has to come before /data/applications.
    for (const char* d : {"/bin", "/data", "/data/applications", "/config", "/none"}) mkdir((m_root + d).c_str(), 0755);
    // A variable that was not set gets no entry in m_saved; the destructor unsets those instead of
    // leaving them empty.
    for (const char* name : {"PATH", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                             "XDG_CURRENT_DESKTOP"})
      if (const char* v = std::getenv(name)) m_saved[name] = v;
    // Only programs made by Program() are found by name now. The scripts still run, since they
    // name /bin/sh by its full path and use nothing but shell builtins.
    setenv("PATH", (m_root + "/bin").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_root + "/data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (m_root + "/none").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (m_root + "/config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (m_root + "/none").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
  }
  ~CDesktop() {
    for (const char* name : {"PATH", "XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS",
                             "XDG_CURRENT_DESKTOP"}) {
      auto it = m_saved.find(name);
      if (it == m_saved.end()) unsetenv(name);
      else setenv(name, it->second.c_str(), 1);
    }
  }
  const std::string& Root() const { return m_root; }
  std::string Calls() const { return m_root + "/calls"; }
  // A program that writes its name and each argument on a line of its own.
  void Program(const std::string& name) {
    const std::string path = m_root + "/bin/" + name;
    // The braces send the name and all arguments through one redirection, and the quoted "$@"
    // keeps an argument with blanks on one line. Output is appended, so a second program started
    // by mistake would show up too.
    WriteFileBytes(path, "#!/bin/sh\n{ echo " + name + "; for a in \"$@\"; do echo \"$a\"; done; } >> '" + Calls() + "'\n");
    chmod(path.c_str(), 0755);
  }
  void Entry(const std::string& id, const std::string& exec, bool terminal) {
    WriteFileBytes(m_root + "/data/applications/" + id, "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" +
                                                            exec + "\nTerminal=" + (terminal ? "true" : "false") +
                                                            "\nMimeType=text/plain;\n");
  }
  void Default(const std::string& id) {
    // No entry is written for missing.desktop, so the lookup has to pass over it to reach the
    // given id.
    WriteFileBytes(m_root + "/config/mimeapps.list", "[Default Applications]\ntext/plain=missing.desktop;" + id + "\n");
  }

 private:
  CUiCore m_core;
  std::string m_root;
  std::map<std::string, std::string> m_saved;
};

TEST(DesktopHandlers, TheLogIsShownInAWindowOrTheUserIsTold) {
  struct Case {
    const char* what;
    const char* defaultId;  // null: no default
    bool guiEditor;         // an entry that opens a window
    bool guiProgram;        // its program is installed
    bool terminalEmulator;
    ViewResult want;
    const char* programRun;  // first line the started program wrote
  };
  const Case cases[] = {
      {"a default that opens a window", "gui.desktop", true, true, false, ViewResult::Desktop, "xdg-open"},
      {"no default known", nullptr, true, true, false, ViewResult::Desktop, "xdg-open"},
      {"terminal default, another handler", "term.desktop", true, true, true, ViewResult::OtherHandler, "guiedit"},
      {"terminal default, in a terminal", "term.desktop", true, false, true, ViewResult::InTerminal,
       "x-terminal-emulator"},
      {"terminal default and nothing else", "term.desktop", false, false, false, ViewResult::None, nullptr},
  };
  // Each case gets a new desktop, so no programs, entries or recorded calls carry over from the
  // one before.
  for (const Case& c : cases) {
    CDesktop desk;
    desk.Program("xdg-open");
    // The terminal editor and its entry are there in every case; what varies is the default, the
    // window editor and the terminal emulator.
    desk.Program("termedit");
    desk.Entry("term.desktop", "termedit %f", true);
    if (c.guiEditor) desk.Entry("gui.desktop", "guiedit --new-window %F", false);
    // With guiEditor true and guiProgram false the entry names a program that is not on PATH, so
    // it must not be chosen and the terminal emulator gets its turn.
    if (c.guiProgram) desk.Program("guiedit");
    if (c.terminalEmulator) desk.Program("x-terminal-emulator");
    if (c.defaultId) desk.Default(c.defaultId);
    const QString log = QString::fromStdString(desk.Root() + "/my log's \"file\".log");
    std::vector<pid_t> children;
    CBoxAnswerer answerer;
    // Stands in for the caller's way of starting programs: it starts a real child, keeps its pid
    // for the wait below and reports whether the start worked.
    const ViewResult got = ViewFileInWindow(log, QStringLiteral("text/plain"), [&](const std::vector<std::string>& argv) {
      CSpawnRequest r;
      r.argv = argv;
      const pid_t pid = SpawnChild(r);
      if (pid > 0) children.push_back(pid);
      return pid > 0;
    });
    EXPECT_EQ(int(got), int(c.want)) << c.what;
    // The scripts must have ended before the calls file is read, or its lines could be missing or
    // incomplete.
    for (pid_t pid : children) waitpid(pid, nullptr, 0);
    const std::string calls = ReadFileBytes(desk.Calls());
    if (!c.programRun) {
      // Nothing ran, so the calls file was never created and has to read as empty.
      EXPECT_EQ(calls, "") << c.what;
      ASSERT_EQ(answerer.SeenBoxes().size(), 1u) << c.what;
      EXPECT_EQ(answerer.SeenBoxes()[0].text,
                "No program here can show the log file in a window.\n\nThe log is " + log + ".");
      continue;
    }
    EXPECT_TRUE(answerer.SeenBoxes().empty()) << c.what;
    const std::string file = log.toStdString() + "\n";
    // What each program must have recorded, one argument to a line. For the emulator that is -e,
    // then the command from term.desktop's "termedit %f" as separate arguments: termedit and the
    // file.
    const std::map<std::string, std::string> expected = {
        {"xdg-open", "xdg-open\n" + file},
        {"guiedit", "guiedit\n--new-window\n" + file},
        {"x-terminal-emulator", "x-terminal-emulator\n-e\ntermedit\n" + file},
    };
    EXPECT_EQ(calls, expected.at(c.programRun)) << c.what;
  }
}

}  // namespace
