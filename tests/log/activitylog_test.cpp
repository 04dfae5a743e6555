// The activity log file: byte-order mark, line format and cut, escaped
// values, silent failure, and many processes appending to one file at once.
#include "log/activitylog.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "platform/textconv.h"
#include "tests/support/testfiles.h"

namespace {

class LogFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_dir = tmpl;
    m_path = m_dir + "/Orvane.log";
  }
  void TearDown() override {
    unlink(m_path.c_str());
    unlink((m_path + ".1").c_str());
    rmdir(m_dir.c_str());
  }
  std::string Bytes() const { return ReadFileBytes(m_path); }
  // Forks `writers` processes that, released together, each log `lines`
  // numbered lines through their own log object; waits for all of them.
  void RunWriters(int writers, int lines) {
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(go[1]);
        char c;
        [[maybe_unused]] ssize_t n = read(go[0], &c, 1);
        CActivityLog log;
        log.SetPath(Utf8ToWide(m_path));
        for (int i = 0; i < lines; ++i) LogInfo(L"line " + std::to_wstring(i) + L" of a writer");
        _exit(0);
      }
      pids.push_back(pid);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t pid : pids) {
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
  }
  // The file's lines as wide text, after checking the mark and line ends.
  std::vector<std::wstring> Lines(const std::string& suffix = "") const {
    const std::string b = ReadFileBytes(m_path + suffix);
    EXPECT_GE(b.size(), 2u);
    EXPECT_EQ(b.substr(0, 2), "\xFF\xFE");
    const std::wstring text = Utf16leToWide(b.substr(2));
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t crlf; (crlf = text.find(L"\r\n", start)) != std::wstring::npos; start = crlf + 2)
      lines.push_back(text.substr(start, crlf - start));
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return lines;
  }
  std::string m_dir, m_path;
};

TEST_F(LogFile, FirstLineCreatesTheFileWithOneMark) {
  CActivityLog log;
  log.SetPath(Utf8ToWide(m_path));
  LogInfo(L"Starting new instance of Orvane");
  LogError(L"second \u00FC");
  const std::string b = Bytes();
  EXPECT_EQ(b.find("\xFF\xFE"), 0u);
  EXPECT_EQ(b.find("\xFF\xFE", 2), std::string::npos);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::wregex info(LR"(INFO\t.+ \d\d:\d\d:\d\d\t\d+\tStarting new instance of Orvane)");
  EXPECT_TRUE(std::regex_match(lines[0], info)) << WideToUtf8(lines[0]);
  EXPECT_EQ(lines[1].substr(0, 6), L"ERROR\t");
  EXPECT_EQ(lines[1].substr(lines[1].size() - 8), L"second \u00FC");
  EXPECT_NE(lines[1].find(L"\t" + std::to_wstring(getpid()) + L"\t"), std::wstring::npos);
}

TEST_F(LogFile, LongLinesAreCutAt2095Characters) {
  CActivityLog log;
  log.SetPath(Utf8ToWide(m_path));
  LogInfo(std::wstring(3000, L'x'));
  LogLine(L"%s", std::wstring(2095, L'y'));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), kLogLineLimit);
  EXPECT_EQ(lines[1], std::wstring(2095, L'y'));
}

// Values from outside (a file name, a journal entry) reach the log: none
// may end the line or start one, move the terminal's cursor, or leave the
// file something iconv cannot read through.
TEST_F(LogFile, ValuesCannotForgeLinesAndTheFileStaysUtf16) {
  CActivityLog log;
  log.SetPath(Utf8ToWide(m_path));
  const struct {
    std::string value;  // bytes, as a file name comes
    std::wstring shown;
  } cases[] = {
      {"a\r\nERROR\t1/1/27 00:00:00\t1\tforged", L"a\\x0d\\x0aERROR\\x091/1/27 00:00:00\\x091\\x09forged"},
      {"\x1b[2J\x1b]0;title\x07 x", L"\\x1b[2J\\x1b]0;title\\x07 x"},
      {"bad \xff\xfe and \xc3( end", L"bad \\xff\\xfe and \\xc3( end"},
      {"csi \xc2\x9b""2J del \x7f nul", L"csi \\xc2\\x9b""2J del \\x7f nul"},
      {"kept: \xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80 \\x41", L"kept: \u00fc \u20ac \U0001F600 \\x41"},
  };
  for (const auto& c : cases)
    LogLine(L"INFO\t%s\t%d\tThe file %s in %s was %s", std::wstring(L"stamp"), 7, Utf8ToWide(c.value),
            std::string("/w"), std::wstring(L"ADD"));
  // Cut at the limit, never inside an escape.
  LogInfo(std::wstring(2040, L'x') + std::wstring(20, L'\n'));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(lines[i], L"INFO\tstamp\t7\tThe file " + cases[i].shown + L" in /w was ADD") << i;
  EXPECT_LE(lines.back().size(), kLogLineLimit);
  EXPECT_GT(lines.back().size(), kLogLineLimit - 4);
  EXPECT_EQ(lines.back().substr(lines.back().size() - 4), L"\\x0a");

  // The reader the manual gives reads every line.
  const std::string text = m_dir + "/log.txt";
  const std::string cmd = "iconv -f UTF-16 -t UTF-8 '" + m_path + "' > '" + text + "'";
  ASSERT_EQ(system(cmd.c_str()), 0);
  const std::string utf8 = ReadFileBytes(text);
  EXPECT_EQ(std::count(utf8.begin(), utf8.end(), '\n'), std::ptrdiff_t(lines.size()));
  EXPECT_EQ(std::count(utf8.begin(), utf8.end(), '\x1b'), 0);
  unlink(text.c_str());
}

TEST_F(LogFile, NoPathMeansNothingWritten) {
  CActivityLog log;
  EXPECT_FALSE(AppendLogLine(L"lost"));
  LogInfo(L"also lost");
  struct stat st{};
  EXPECT_NE(stat(m_path.c_str(), &st), 0);
}

TEST_F(LogFile, ReadOnlyLogIsASilentNoOp) {
  {
    std::ofstream(m_path, std::ios::binary) << "\xFF\xFE";
  }
  ASSERT_EQ(chmod(m_path.c_str(), 0444), 0);
  ASSERT_EQ(chmod(m_dir.c_str(), 0755), 0);
  // Root writes through any mode, so the writer is an ordinary user.
  const pid_t pid = fork();
  if (pid == 0) {
    if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    CActivityLog log;
    log.SetPath(Utf8ToWide(m_path));
    LogInfo(L"must not appear");
    _exit(AppendLogLine(L"nor this") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Bytes(), "\xFF\xFE");
}

TEST_F(LogFile, EightProcessesKeepEveryLineWhole) {
  constexpr int kWriters = 8;
  constexpr int kLines = 10000;
  // All start together on a file that does not exist yet.
  RunWriters(kWriters, kLines);
  const std::string b = Bytes();
  EXPECT_EQ(b.find("\xFF\xFE", 2), std::string::npos) << "a second byte-order mark";
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), size_t(kWriters) * kLines);
  const std::wregex shape(LR"(INFO\t[^\t]+\t(\d+)\tline (\d+) of a writer)");
  std::map<std::wstring, int> perWriter;
  for (const auto& line : lines) {
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << WideToUtf8(line);
    ++perWriter[m[1].str()];
  }
  ASSERT_EQ(perWriter.size(), size_t(kWriters));
  for (const auto& [pid, count] : perWriter) EXPECT_EQ(count, kLines) << WideToUtf8(pid);
}

// Two instances append across the 16 MiB bound: the full file moves to
// Orvane.log.1 exactly once, the new file starts with its own mark, and
// between the two files every line of each writer is there once, whole and
// in its order.
TEST_F(LogFile, TwoProcessesAppendingAcrossTheBoundLoseNoLine) {
  constexpr int kWriters = 2;
  constexpr int kLines = 6000;
  {
    // Just under the bound, so the writers cross it about half way.
    std::string fill = "\xFF\xFE";
    const std::string line = WideToUtf16le(L"INFO\tfiller\t0\t" + std::wstring(100, L'f') + L"\r\n");
    while (fill.size() + line.size() <= kLogSizeLimit - kLines * 60) fill += line;
    WriteFileBytes(m_path, fill);
  }
  RunWriters(kWriters, kLines);
  struct stat old{}, now{};
  ASSERT_EQ(stat((m_path + ".1").c_str(), &old), 0);
  ASSERT_EQ(stat(m_path.c_str(), &now), 0);
  EXPECT_LE(uint64_t(old.st_size), kLogSizeLimit);
  EXPECT_GT(now.st_size, 0);
  EXPECT_EQ(ReadFileBytes(m_path + ".1").find("\xFF\xFE", 2), std::string::npos);
  EXPECT_EQ(Bytes().find("\xFF\xFE", 2), std::string::npos);
  std::vector<std::wstring> lines = Lines(".1");
  const std::vector<std::wstring> newer = Lines();
  EXPECT_FALSE(newer.empty());
  lines.insert(lines.end(), newer.begin(), newer.end());
  const std::wregex shape(LR"(INFO\t[^\t]+\t(\d+)\tline (\d+) of a writer)");
  std::map<std::wstring, int> next;
  for (const auto& line : lines) {
    if (line.rfind(L"INFO\tfiller", 0) == 0) continue;
    std::wsmatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << WideToUtf8(line);
    int& expected = next[m[1].str()];
    EXPECT_EQ(std::stoi(m[2].str()), expected) << WideToUtf8(line);
    expected = std::stoi(m[2].str()) + 1;
  }
  ASSERT_EQ(next.size(), size_t(kWriters));
  for (const auto& [pid, count] : next) EXPECT_EQ(count, kLines) << WideToUtf8(pid);
}

TEST(NotifyText, FormattedAndCutAt511) {
  CActivityLog log;
  EXPECT_TRUE(SetNotifyText(L"Process %s started (%d)", L"gedit", 42));
  EXPECT_EQ(GetNotifyText(), L"Process gedit started (42)");
  SetNotifyText(L"%s", std::wstring(2000, L'n'));
  EXPECT_EQ(GetNotifyText().size(), kNotifyTextLimit);
}

}  // namespace
