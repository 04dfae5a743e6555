// Commands: the logged line of the placeholder expansion with its limits,
// the argument vector split before expansion, and real starts of
// argv_recorder (programs by path and by PATH, documents and URLs through a
// recording xdg-open, units through a systemd mock on a private bus),
// hostile values included, and that every started child is reaped.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/command.h"
#include "engine/orvanecore.h"
#include "engine/triggermgr.h"
#include "log/activitylog.h"
#include "platform/childreaper.h"
#include "platform/textconv.h"
#include "privatebus.h"
#include "recorder.h"
#include "tests/support/testfiles.h"

namespace {

// Follows a command from its template to the process it becomes. ExpandCommand yields the text for
// the log, which has length limits; BuildCommand adds the argument vector and the environment,
// which keep long values whole; RunCommand starts the result and hands the child to a
// CChildReaper. Real starts are checked through a recorder program that writes down its arguments,
// directory and environment, so a test waits for that record before looking at it. JobTest adds a
// private bus with a systemd mock for commands that name a unit.
const wchar_t* const kService[] = {L"%NAME%", L"%DESCRIPTION%", L"%STATE%"};
// Values are matched to placeholders by position, so this order is also the order of the value
// lists below.
const wchar_t* const kProcess[] = {L"%NAME%", L"%PATH%", L"%CMDLINE%", L"%CAPTION%", L"%PID%", L"%ParentPID%"};

// --- The logged line -------------------------------------------------------

struct ExpandCase {
  const char* label;
  std::wstring tmpl;
  // A missing value (nullopt) and an empty one differ: the first leaves the placeholder standing,
  // the second removes it.
  CEventValues values;  // for kService
  std::wstring line;
};

class ExpandTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandTest, Line) {
  const ExpandCase& c = GetParam();
  // The count is that of the values given, so a case with one value replaces %NAME% and leaves the
  // other placeholders alone.
  EXPECT_EQ(ExpandCommand(c.tmpl, kService, c.values, c.values.size()), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandTest,
    ::testing::Values(
        ExpandCase{"AnyCase", L"a %name% %Name% %NAME%", {L"cron"}, L"a cron cron cron"},
        ExpandCase{"ThreeOccurrences", L"%NAME%%NAME%-%NAME%", {L"x"}, L"xx-x"},
        ExpandCase{"OtherKindLeftAlone", L"kill %PID% %NAME%", {L"cron"}, L"kill %PID% cron"},
        ExpandCase{"NullLeavesPlaceholder", L"a %NAME% b", {std::nullopt}, L"a %NAME% b"},
        ExpandCase{"EmptyRemovesPlaceholder", L"a %NAME% b", {L""}, L"a  b"},
        // A value is never searched: names in it stay as they came.
        ExpandCase{"LaterPlaceholderInEarlierValue", L"%DESCRIPTION%", {L"n", L"is %STATE%", L"Running"},
                   L"is %STATE%"},
        ExpandCase{"ValueNotSearchedForItself", L"%NAME%", {L"%NAME%%name%"}, L"%NAME%%name%"},
        ExpandCase{"EarlierPlaceholderInLaterValue", L"%STATE%", {L"n", L"d", L"%NAME%"}, L"%NAME%"},
        ExpandCase{"ValueEndingInHalfAName", L"%NAME%STATE%", {L"a%", L"d", L"up"}, L"a%STATE%"},
        ExpandCase{"EarlierNameClaimsSharedText", L"%STATE%NAME%", {L"n", L"d", L"up"}, L"%STATEn"},
        ExpandCase{"PercentAloneStays", L"100% %NAME%%", {L"x"}, L"100% x%"},
        ExpandCase{"EmptyTemplate", L"", {L"x"}, L""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ExpandLimits, LongValueEndsAt1040ThenTheTemplateGoesOn) {
  const std::wstring value(3000, L'v');
  const std::wstring tmpl = L"run %NAME% --tail-xy";
  ASSERT_EQ(tmpl.size(), 20u);
  const std::wstring line = ExpandCommand(tmpl, kService, {value}, 1);
  // "run " takes 4 characters, so 1036 of the 3000 fit below 1040. The 10 characters after the
  // placeholder are still added, as that limit holds for inserted values and not for template
  // text.
  EXPECT_EQ(line, L"run " + std::wstring(1036, L'v') + L" --tail-xy");
  // The started arguments keep the whole value.
  const CExpandedCommand cmd = BuildCommand(WideToUtf8(tmpl), kService, {value});
  EXPECT_EQ(cmd.m_strLine, line);
  ASSERT_EQ(cmd.m_argv.size(), 3u);
  EXPECT_EQ(cmd.m_argv[1], std::string(3000, 'v'));
}

TEST(ExpandLimits, OnceFullValuesAddNothingButTheLineStays) {
  const std::wstring line =
      ReplacePlaceholder(std::wstring(1040, L'a') + L"%NAME%b%NAME%c", L"%NAME%", std::wstring(L"value"));
  // The 1040 leading characters leave no room for a value, yet both placeholders are taken out and
  // the literal b and c stay.
  EXPECT_EQ(line, std::wstring(1040, L'a') + L"bc");
}

TEST(ExpandLimits, LineIsCutAt2079) {
  const std::wstring tmpl = L"%NAME% " + std::wstring(2100, L'a');
  // 50 characters of value, one blank and 2028 of the template's 2100 letters make 2079.
  EXPECT_EQ(ExpandCommand(tmpl, kService, {std::wstring(50, L'x')}, 1),
            std::wstring(50, L'x') + L" " + std::wstring(2028, L'a'));
  // Past 1,040 characters a value adds nothing.
  const std::wstring late = std::wstring(2070, L'a') + L" %NAME% z";
  // 2070 letters, two blanks and z are 2073 characters, below the overall limit, so nothing is
  // cut; the blanks on both sides of the vanished placeholder remain.
  EXPECT_EQ(ExpandCommand(late, kService, {L"x"}, 1), std::wstring(2070, L'a') + L"  z");
  EXPECT_EQ(ExpandCommand(std::wstring(5000, L'q'), kService, {}, 0), std::wstring(2079, L'q'));
}

// --- The argument vector ---------------------------------------------------

struct SplitCase {
  const char* label;
  std::string tmpl;
  CEventValues values;  // for kService
  std::vector<std::string> argv;
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, Arguments) {
  const SplitCase& c = GetParam();
  // Only the vector is compared here; the logged line has its own cases above.
  EXPECT_EQ(BuildCommand(c.tmpl, kService, c.values).m_argv, c.argv);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTest,
    ::testing::Values(
        SplitCase{"Plain", "notepad.exe %NAME%", {L"c:\\a.txt"}, {"notepad.exe", "c:\\a.txt"}},
        SplitCase{"QuotedProgram", "\"/opt/my tools/run\" -v %NAME%", {L"x"}, {"/opt/my tools/run", "-v", "x"}},
        SplitCase{"SingleQuotesKeepBackslash", "p 'a\\b c' d", {}, {"p", "a\\b c", "d"}},
        SplitCase{"BackslashEscapes", "p a\\ b \\\"q \"x\\\"y\"", {}, {"p", "a b", "\"q", "x\"y"}},
        SplitCase{"BlanksCollapse", "  p   a  ", {}, {"p", "a"}},
        SplitCase{"TabIsOrdinary", "p\ta b", {}, {"p\ta", "b"}},
        SplitCase{"UnterminatedQuoteIsTheWholeFile", "\"/opt/my tools/run -v %NAME%", {L"x"},
                  {"\"/opt/my tools/run -v x"}},
        SplitCase{"UnterminatedLaterQuoteRunsToTheEnd", "p a 'b c", {}, {"p", "a", "'b c"}},
        // An argument that held a placeholder stays in its place, empty or not.
        SplitCase{"EmptyValueKeepsBareArgument", "p %NAME% q", {L""}, {"p", "", "q"}},
        SplitCase{"EmptyValueKeepsQuotedArgument", "p \"%NAME%\" q", {L""}, {"p", "", "q"}},
        SplitCase{"NullKeepsPlaceholder", "p %NAME%", {std::nullopt}, {"p", "%NAME%"}},
        SplitCase{"ValueWithBlanksStaysOne", "p %NAME%", {L"a b  c"}, {"p", "a b  c"}},
        SplitCase{"ValueInsideWord", "p --name=%NAME%.log", {L"a b"}, {"p", "--name=a b.log"}},
        SplitCase{"ValueAsProgram", "%NAME% x", {L"/usr/bin/my prog"}, {"/usr/bin/my prog", "x"}},
        SplitCase{"ValueNeverSearched", "p %DESCRIPTION%", {L"n", L"is %STATE%", L"up now"},
                  {"p", "is %STATE%"}},
        SplitCase{"EmptyTemplate", "", {L"x"}, {}},
        SplitCase{"OnlyEmptyValue", "%NAME%", {L""}, {""}}),
    [](const auto& info) { return std::string(info.param.label); });

// rec %NAME% %PID% %PATH% and its like: every argument that held a
// placeholder keeps its position, whether its value is empty, quoted and
// empty, or missing (then the placeholder stays as written).
TEST(BuildCommand, EmptyQuotedEmptyAndMissingValuesKeepTheirPositions) {
  const struct {
    const char* tmpl;
    CEventValues values;  // for kProcess
    std::vector<std::string> argv;
  } cases[] = {
      {"rec %NAME% %PID% %PATH%", {L"n", L"", L"", L"", L"42"}, {"rec", "n", "42", ""}},
      {"rec %PATH% %NAME% %PID%", {L"n", L"", L"", L"", L"42"}, {"rec", "", "n", "42"}},
      {"rec \"%PATH%\" '%CMDLINE%' %PID%", {L"n", L"", L"", L"", L"42"}, {"rec", "", "", "42"}},
      {"rec %PATH% %PID% %NAME%", {L"n", std::nullopt, L"", L"", L"42"}, {"rec", "%PATH%", "42", "n"}},
      {"rec %PATH%%CMDLINE% -- %PID%", {L"n", L"", L"", L"", L""}, {"rec", "", "--", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(BuildCommand(c.tmpl, kProcess, c.values).m_argv, c.argv);
  }
}

// A value full of placeholder names is text: 100 names of a later
// placeholder in one value once gave 100 copies of that one's value.
TEST(BuildCommand, ExpansionGrowsOnlyByTheValues) {
  const wchar_t* const kEventLog[] = {L"%MESSAGE%", L"%DATA%", L"%TYPE%"};
  std::wstring message;
  for (int i = 0; i < 100; ++i) message += L"%DATA%";
  const CExpandedCommand cmd = BuildCommand("p %MESSAGE% %MESSAGE%", kEventLog,
                                            {message, std::wstring(1000, L'd'), L"ADD"});
  ASSERT_EQ(cmd.m_argv.size(), 3u);
  EXPECT_EQ(cmd.m_argv[1], WideToUtf8(message));
  EXPECT_EQ(cmd.m_argv[2], WideToUtf8(message));
  EXPECT_LE(cmd.m_strLine.size(), kCommandLineLimit);
  // A file named %TYPE% is that name, not the operation.
  const wchar_t* const kFolder[] = {L"%NAME%", L"%FILE1%", L"%FILE2%", L"%TYPE%"};
  EXPECT_EQ(BuildCommand("rm %FILE1%", kFolder, {L"/w", L"/w/%TYPE%", L"", L"ADD"}).m_argv,
            (std::vector<std::string>{"rm", "/w/%TYPE%"}));
  EXPECT_EQ(BuildCommand("rm %FILE1%", kFolder, {L"/w", L"/w/%file2%", L"", L"ADD"}).m_argv,
            (std::vector<std::string>{"rm", "/w/%file2%"}));
}

TEST(BuildCommand, ArgumentsPastWhatExecTakesAreRefusedWithoutBeingBuilt) {
  // Within the room the command is whole; past it, nothing is kept.
  const CExpandedCommand fits = BuildCommand("p %NAME%", kService, {std::wstring(100, L'v')}, 4096);
  EXPECT_FALSE(fits.m_bTooLong);
  EXPECT_EQ(fits.m_argv.size(), 2u);
  const CExpandedCommand over = BuildCommand("p %NAME%", kService, {std::wstring(5000, L'v')}, 4096);
  EXPECT_TRUE(over.m_bTooLong);
  EXPECT_TRUE(over.m_argv.empty());
  EXPECT_EQ(over.m_strLine.size(), 1040u);  // the logged line still shows what it was
  // One string past exec's limit for a string, and a thousand copies of a
  // long value, against the system's own room.
  EXPECT_TRUE(BuildCommand("p %NAME%", kService, {std::wstring(200000, L'v')}).m_bTooLong);
  std::string many = "p";
  for (int i = 0; i < 1000; ++i) many += " %NAME%";
  EXPECT_TRUE(BuildCommand(many, kService, {std::wstring(100000, L'v')}).m_bTooLong);
  // The environment takes what the arguments leave.
  const CExpandedCommand env = BuildCommand("p %NAME%", kService, {std::wstring(3000, L'v')}, 4096);
  EXPECT_FALSE(env.m_bTooLong);
  EXPECT_TRUE(env.m_env.empty());
}

TEST(BuildCommand, EnvironmentHoldsEveryNonNullValue) {
  const CExpandedCommand cmd = BuildCommand("p", kProcess, {L"n", std::nullopt, L"", L"c", L"42", L"1"});
  // The variable name is the placeholder in capitals without its percent signs, so %ParentPID%
  // gives ORVANE_PARENTPID. The null path has no entry at all, while the empty command line has
  // one with nothing after the equals sign.
  const std::vector<std::string> want = {"ORVANE_NAME=n", "ORVANE_CMDLINE=", "ORVANE_CAPTION=c",
                                         "ORVANE_PID=42", "ORVANE_PARENTPID=1"};
  EXPECT_EQ(cmd.m_env, want);
}

// --- Real starts ----------------------------------------------------------

std::string MakeTempDir() {
  // A writable array, because mkdtemp fills in the X characters in place.
  char tmpl[] = "/tmp/orvane-cmd-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

std::string Cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

// The child ids of this process that are still in the process table.
std::vector<pid_t> OurChildren(bool zombiesOnly) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  const pid_t self = getpid();
  while (dirent* e = readdir(d)) {
    // atoi gives 0 for names that are not numbers, which skips the other entries of /proc.
    const pid_t pid = atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string s = ReadFileBytes("/proc/" + std::string(e->d_name) + "/stat");
    // The program name stands in parentheses and may itself hold blanks or a closing parenthesis,
    // so the last one is searched for. In "12 (a) b) S 7" the text two characters after it starts
    // with state S and parent 7.
    const size_t close = s.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(s.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    // A zombie stays in the table until it is waited for, so without zombiesOnly a child counts
    // until it has both ended and been reaped.
    if (ppid == self && (!zombiesOnly || state == 'Z')) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// Gives each test a temporary directory, a PATH that starts with links to the recorder, and a
// reaper of its own. A test that starts several commands has to delete the record at m_out in
// between.
class StartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = MakeTempDir();
    ASSERT_FALSE(m_dir.empty());
    m_out = m_dir + "/record";
    m_bin = m_dir + "/bin";
    ASSERT_EQ(mkdir(m_bin.c_str(), 0755), 0);
    // A bare name and xdg-open, both the recorder, first on PATH.
    ASSERT_EQ(symlink(ARGV_RECORDER_PATH, (m_bin + "/orvane-recorder").c_str()), 0);
    ASSERT_EQ(symlink(ARGV_RECORDER_PATH, (m_bin + "/xdg-open").c_str()), 0);
    const char* path = getenv("PATH");
    m_oldPath = path ? path : "";
    setenv("PATH", (m_bin + ":" + m_oldPath).c_str(), 1);
    // Children inherit this variable, which tells the recorder where to write.
    setenv("ARGV_RECORDER_OUT", m_out.c_str(), 1);
  }

  void TearDown() override {
    // Children the reaper still waits for would outlive it unreaped.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_reaper.Pending() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    setenv("PATH", m_oldPath.c_str(), 1);
    unsetenv("ARGV_RECORDER_OUT");
    const std::string cmd = "rm -rf '" + m_dir + "'";
    [[maybe_unused]] int r = system(cmd.c_str());
  }

  bool Run(const std::string& tmpl, const CEventValues& values, const wchar_t* const* placeholders = kService) {
    return RunCommand(BuildCommand(tmpl, placeholders, values), m_reaper);
  }

  std::optional<CRecordedStart> Recorded() { return WaitForRecordedStart(m_out); }

  // Nothing was started: no record appears while every child ends.
  bool NothingRecorded() {
    // A child that is still running could write its record later, so the file is looked for only
    // after the children have gone.
    WaitForNoChildren();
    return access(m_out.c_str(), F_OK) != 0;
  }

  // Only watches the process table; the reaping has to happen elsewhere meanwhile. It gives up
  // silently after 10 seconds, so a test that depends on the outcome checks again.
  void WaitForNoChildren() {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!OurChildren(false).empty() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  std::string m_dir, m_out, m_bin, m_oldPath;
  CChildReaper m_reaper;
};

TEST_F(StartTest, ProgramByPathGetsItsDirectoryItsOwnGroupAndNoInput) {
  const std::string sub = m_dir + "/my tools";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(symlink(ARGV_RECORDER_PATH, (sub + "/rec prog").c_str()), 0);
  const std::string tmpl = "\"" + sub + "/rec prog\" -v %NAME%";
  const CExpandedCommand cmd = BuildCommand(tmpl, kService, {L"cron"});
  // The parameters keep their leading blank in the logged line.
  EXPECT_EQ(cmd.m_strLine, Utf8ToWide("\"" + sub + "/rec prog\" -v cron"));
  ASSERT_TRUE(RunCommand(cmd, m_reaper));
  auto rec = Recorded();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv, (std::vector<std::string>{sub + "/rec prog", "-v", "cron"}));
  // A program given with a path runs in the directory of that path; compare the bare name below,
  // which keeps the test's directory.
  EXPECT_EQ(rec->cwd, sub);
  // A group id equal to the process id means that the child leads a group of its own.
  EXPECT_EQ(rec->pgid, rec->pid);
  EXPECT_FALSE(rec->tty);
  EXPECT_EQ(rec->stdinTarget, "/dev/null");
  EXPECT_EQ(rec->Env("ORVANE_NAME"), "cron");
}

// More commands running than the reaper holds descriptors for: the log
// says so once, and every command still starts and is reaped.
TEST_F(StartTest, RunningOutOfDescriptorsIsLoggedOnce) {
  CActivityLog log;
  log.SetPath(Utf8ToWide(m_dir + "/Orvane.log"));
  // With room for two, the third command is the first one without a descriptor, hence the "3
  // commands" in the expected line. The fourth to sixth must not log it again.
  m_reaper.SetDescriptorBudgetForTests(2);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(Run("/bin/sleep 60", {}));
  // Commands beyond the budget count as pending too.
  EXPECT_EQ(m_reaper.Pending(), 6u);
  std::ifstream in(m_dir + "/Orvane.log", std::ios::binary);
  const std::string text =
      WideToUtf8(Utf16leToWide(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())));
  const std::string line =
      "3 commands are running, more than there are file descriptors to watch them by; those beyond are checked "
      "every 50 ms.";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  // First and last match at the same place means that the text occurs once.
  EXPECT_EQ(text.find("file descriptors"), text.rfind("file descriptors")) << text;
  // The commands would sleep for 60 seconds, longer than the waits here and in TearDown last.
  for (pid_t pid : OurChildren(false)) kill(pid, SIGKILL);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m_reaper.Pending() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(m_reaper.Pending(), 0u);
  EXPECT_TRUE(OurChildren(true).empty());
}

TEST_F(StartTest, AValueTooLongForTheEnvironmentStillStartsTheCommand) {
  // Past what exec takes as one string (128 KiB): left out of the
  // environment; the command starts with the rest.
  const std::wstring big(200000, L'm');
  // Two values lie on either side of the limit of 131072 bytes: the path with 200000 is too long,
  // while the caption with 130000 plus the 15 characters of "ORVANE_CAPTION=" still fits. The
  // caption is also the one passed as an argument, which obeys the same limit.
  const CExpandedCommand cmd = BuildCommand(std::string(ARGV_RECORDER_PATH) + " %CAPTION%", kProcess,
                                            {L"n", big, L"", std::wstring(130000, L'c')});
  ASSERT_EQ(cmd.m_env.size(), 3u);  // NAME, CMDLINE and CAPTION
  ASSERT_TRUE(RunCommand(cmd, m_reaper));
  auto rec = Recorded();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Env("ORVANE_NAME"), "n");
  EXPECT_FALSE(rec->Env("ORVANE_PATH"));
  EXPECT_EQ(rec->argv.size(), 2u);
  EXPECT_EQ(rec->argv[1].size(), 130000u);
}

TEST_F(StartTest, BareNameIsFoundOnPathAndRunsInOurDirectory) {
  ASSERT_TRUE(Run("orvane-recorder %NAME%", {L"a"}));
  auto rec = Recorded();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv, (std::vector<std::string>{"orvane-recorder", "a"}));
  EXPECT_EQ(rec->cwd, Cwd());
}

TEST_F(StartTest, RelativePathWithDirectory) {
  const std::string old = Cwd();
  ASSERT_EQ(chdir(m_dir.c_str()), 0);
  const bool ok = Run("bin/orvane-recorder x", {});
  // Changed back before the result is checked, so a failed start does not leave later tests in the
  // wrong directory.
  ASSERT_EQ(chdir(old.c_str()), 0);
  ASSERT_TRUE(ok);
  auto rec = Recorded();
  ASSERT_TRUE(rec);
  // The first argument stays as written in the template, although the working directory becomes
  // that of the program.
  EXPECT_EQ(rec->argv, (std::vector<std::string>{"bin/orvane-recorder", "x"}));
  EXPECT_EQ(rec->cwd, m_bin);
}

TEST_F(StartTest, ACommandPastTheArgumentLimitIsRefusedWithALogLine) {
  CActivityLog log;
  log.SetPath(Utf8ToWide(m_dir + "/Orvane.log"));
  EXPECT_FALSE(Run("orvane-recorder %NAME%", {std::wstring(200000, L'v')}));
  const std::string text = WideToUtf8(Utf16leToWide(ReadFileBytes(m_dir + "/Orvane.log")));
  EXPECT_NE(text.find("ERROR\t"), std::string::npos) << text;
  EXPECT_NE(text.find("A command was not started: with its values, its arguments pass the "), std::string::npos)
      << text;
  EXPECT_TRUE(NothingRecorded());
}

// A program that a value names is a path: run when it is one, opened when
// it is a file, and nothing else; a word the rule writes itself is looked
// up as before.
TEST_F(StartTest, AValueAsTheProgramIsAPathAndNothingElse) {
  const std::string prog = m_dir + "/-run me";
  ASSERT_EQ(symlink(ARGV_RECORDER_PATH, prog.c_str()), 0);
  ASSERT_TRUE(Run("%NAME% a", {Utf8ToWide(prog)}));
  auto rec = Recorded();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv, (std::vector<std::string>{prog, "a"}));
  unlink(m_out.c_str());
  // A bare name from a value is not looked up on PATH, nor is an address
  // from a value opened.
  for (const char* value : {"orvane-recorder", "https://example.org/x", "mailto:a@b", "--help", "-x"}) {
    SCOPED_TRACE(value);
    EXPECT_FALSE(Run("%NAME% a", {Utf8ToWide(value)}));
  }
  // An empty program opens nothing (not the working directory).
  EXPECT_FALSE(Run("%NAME% a", {L""}));
  EXPECT_TRUE(NothingRecorded());
}

TEST_F(StartTest, DocumentOpensThroughXdgOpen) {
  const std::string doc = m_dir + "/notes file.txt";
  std::ofstream(doc) << "text";
  // The file is a plain text without execute permission, so it is opened rather than run. The
  // blank in its name does not split it, the further word is dropped, and the opener runs in the
  // document's directory.
  ASSERT_TRUE(Run("%NAME% ignored", {Utf8ToWide(doc)}));
  auto rec = Recorded();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv, (std::vector<std::string>{"xdg-open", doc}));
  EXPECT_EQ(rec->cwd, m_dir);
}

TEST_F(StartTest, UrlOpensThroughXdgOpen) {
  ASSERT_TRUE(Run("https://example.org/a?b=%NAME%", {L"c d"}));
  auto rec = Recorded();
  ASSERT_TRUE(rec);
  // The value goes into the address as it is; its blank is not encoded.
  EXPECT_EQ(rec->argv, (std::vector<std::string>{"xdg-open", "https://example.org/a?b=c d"}));
}

TEST_F(StartTest, NothingToStart) {
  EXPECT_TRUE(Run("", {L"x"}));
  EXPECT_TRUE(Run("%NAME%", {L""}));
  EXPECT_TRUE(Run("%NAME% \"\"", {L""}));
  // Unterminated quote: the whole text is the file, and there is none.
  const std::string sub = m_dir + "/my tools";
  ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
  ASSERT_EQ(symlink(ARGV_RECORDER_PATH, (sub + "/rec").c_str()), 0);
  EXPECT_FALSE(Run("\"" + sub + "/rec %NAME%", {L"x"}));
  EXPECT_FALSE(Run("orvane-no-such-program x", {}));
  EXPECT_FALSE(Run(m_dir + "/missing/file.txt", {}));
  EXPECT_TRUE(NothingRecorded());
}

// Values from outside arrive as one argument each, byte for byte, and
// start nothing but the program the template names.
TEST_F(StartTest, HostileValuesStayOneArgument) {
  const std::string marker = m_dir + "/started";
  const std::vector<std::string> hostile = {
      "a b  c",
      "it's \"quoted\"",
      "x; touch " + marker,
      "x | touch " + marker,
      "x & touch " + marker + " &",
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "line1\nline2\ntouch " + marker,
      "-rf",
      "--help",
      "*",
      m_dir + "/*",
      "\xFF\xFE invalid \xC3(",
      "%NAME% %STATE%",
      "\\ \\\" '",
      "",
  };
  for (const std::string& value : hostile) {
    SCOPED_TRACE(value);
    unlink(m_out.c_str());
    for (const char* tmpl : {"orvane-recorder %NAME%", "orvane-recorder \"%NAME%\"", "orvane-recorder '%NAME%'"}) {
      SCOPED_TRACE(tmpl);
      unlink(m_out.c_str());
      ASSERT_TRUE(Run(tmpl, {Utf8ToWide(value)}, kService));
      auto rec = Recorded();
      ASSERT_TRUE(rec);
      EXPECT_EQ(rec->argv, (std::vector<std::string>{"orvane-recorder", value}));
      EXPECT_EQ(rec->Env("ORVANE_NAME"), value);
    }
    // As part of a word too.
    unlink(m_out.c_str());
    ASSERT_TRUE(Run("orvane-recorder --file=%NAME%.txt", {Utf8ToWide(value)}, kService));
    auto rec = Recorded();
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->argv, (std::vector<std::string>{"orvane-recorder", "--file=" + value + ".txt"}));
  }
  WaitForNoChildren();
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "a value started another program";
}

TEST_F(StartTest, NoZombieAfterAThousandFirings) {
  COrvaneCore core;
  class CQuietMgr : public CTriggerMgr {
   public:
    using CTriggerMgr::CTriggerMgr;
    bool StartListening() override { return true; }
    bool ChangeHandler(int, CEventPayload*) override { return false; }
  };
  // The commands are fired through a core of their own here instead of Run, so the whole path from
  // matching a rule to reaping is covered.
  core.m_managers[KIND_PROCESS] = std::make_unique<CQuietMgr>(&core);
  auto rule = std::make_unique<CTriggerRule>();
  rule->m_nKind = KIND_PROCESS;
  rule->m_strCommand = "/bin/true %NAME%";
  core.m_rules.push_back(std::move(rule));
  const wchar_t* const placeholders[] = {L"%NAME%"};
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(core.Manager(KIND_PROCESS)->MatchAndFire(0, KIND_PROCESS, placeholders, {L"x"}, 1));
  // Looks at the process table and not at m_reaper, which took no part in these starts.
  WaitForNoChildren();
  EXPECT_TRUE(OurChildren(false).empty());
  EXPECT_TRUE(OurChildren(true).empty());
}

// --- Work items: systemd units ---------------------------------------------

class JobTest : public StartTest {
 protected:
  void SetUp() override {
    StartTest::SetUp();
    m_bus = std::make_unique<CPrivateBus>();
    ASSERT_TRUE(m_bus->Ok());
    m_log = m_bus->Dir() + "/systemd.log";
    ASSERT_TRUE(m_bus->StartMock("org.freedesktop.systemd1",
                                 {"--template", ORVANE_FIXTURES_DIR "/systemd1.py"}, m_log));
    sd_bus* bus = m_bus->Connect();
    ASSERT_TRUE(bus);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    // Backup.service is the only unit added to the mock, which is what makes the start of any
    // other name fail.
    const int r = sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                     "org.freedesktop.DBus.Mock", "AddUnit", &err, nullptr, "sss",
                                     "Backup.service", "Backup", "inactive");
    // Error and connection are released before the result is asserted, because a failed assertion
    // leaves the function at once.
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    ASSERT_GE(r, 0);
  }
  void TearDown() override {
    m_bus.reset();
    StartTest::TearDown();
  }

  std::string StartUnitCalls() {
    std::ifstream f(m_log);
    std::string line, calls;
    while (std::getline(f, line))
      if (line.find("StartUnit") != std::string::npos) calls += line.substr(line.find("StartUnit")) + "\n";
    return calls;
  }

  std::unique_ptr<CPrivateBus> m_bus;
  std::string m_log;
};

TEST_F(JobTest, JobStartsTheUnitOfItsName) {
  // The directory is dropped and the ending is recognised in capitals too: Backup.JOB becomes
  // Backup.service.
  EXPECT_TRUE(Run("/var/spool/Tasks/Backup.JOB", {}));
  EXPECT_TRUE(Run("Backup.job --these %NAME% are-ignored", {L"x"}));
  // The call for Nightly.service is sent and shows up in the log below, but the mock does not know
  // the unit, so the command reports failure.
  EXPECT_FALSE(Run("Nightly.job", {}));
  EXPECT_EQ(StartUnitCalls(),
            "StartUnit \"Backup.service\" \"replace\"\n"
            "StartUnit \"Backup.service\" \"replace\"\n"
            "StartUnit \"Nightly.service\" \"replace\"\n");
  // Nothing was spawned (the bus and the mock are this test's only children).
  EXPECT_NE(access(m_out.c_str(), F_OK), 0);
}

// Whether a command starts a unit is the rule's text: a value ending in
// ".job" is a file like any other, and a rule's own ".job" may take its
// name from a value.
TEST_F(JobTest, OnlyTheRulesOwnTextNamesAUnit) {
  const std::string file = m_dir + "/Backup.job";
  std::ofstream(file) << "not a unit";
  ASSERT_TRUE(Run("%NAME%", {Utf8ToWide(file)}));
  auto rec = Recorded();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->argv, (std::vector<std::string>{"xdg-open", file}));
  EXPECT_FALSE(Run("%NAME% x", {L"Nightly.job"}));
  EXPECT_TRUE(Run("/var/spool/Tasks/%NAME%.job", {L"Backup"}));
  EXPECT_EQ(StartUnitCalls(), "StartUnit \"Backup.service\" \"replace\"\n");
}

TEST(CommandEnd, LineSaysHowItEnded) {
  const struct {
    CChildEnd end;
    const wchar_t* text;
    bool failed;
  } cases[] = {
      {{42, false, 3, 150, "[FOLDER] 3"}, L"The command of rule [FOLDER] 3 (process 42) ended with exit status 3 after 0.15 s.",
       true},
      {{7, false, 0, 12034, "[PROCESS] 1 (all users)"},
       L"The command of rule [PROCESS] 1 (all users) (process 7) ended with exit status 0 after 12.03 s.", false},
      {{9, true, SIGKILL, 5, "[SERVICE] 2"},
       L"The command of rule [SERVICE] 2 (process 9) was ended by signal 9 (SIGKILL) after 0.00 s.", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CommandEndText(c.end), c.text);
    EXPECT_EQ(CommandEndFailed(c.end), c.failed);
  }
}

}  // namespace
