// CIniFile and CIniDocument: the profile rules as a table of small files,
// writes that keep every other line, atomic replacement (a real child killed
// while it saves), symlinks, and files that cannot be read.
#include "settings/inifile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "platform/fileio.h"
#include "platform/paths.h"

// Tests reading, editing and saving of profile files, mostly through real files in a directory
// made for each test. CIniDocument is checked on its own for parsing and for giving back its exact
// bytes; CIniFile adds a current section, typed access and pending changes that reach the disk at
// Flush or in its destructor. The tables give file contents before and after a step. The later
// tests look at the file system itself: links, modes, refused reads and a saver process killed in
// the middle of its work.
extern char** environ;

namespace {

// Owns one directory and removes it with all its contents. Declare it before any CIniFile that
// uses it: locals are destroyed in reverse order, so the accessor's last flush still finds the
// directory.
class TempDir {
 public:
  TempDir() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orvane-ini-XXXXXX";
    m_path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
  const std::string& Path() const { return m_path; }
  std::string operator/(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

void WriteBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream is closed at the end of this statement, so the bytes are in the file when
  // the function returns.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A literal with NUL bytes inside, all of it.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the terminating NUL of the literal, which is left out.
  return std::string(s, N - 1);
}

std::string ReadBytes(const std::string& path) {
  std::string out;
  // EXPECT does not stop the test, so after a failed read the caller goes on with whatever out
  // holds.
  EXPECT_EQ(ReadWholeFile(path, out), ReadResult::Ok) << path;
  return out;
}

// ---- reading -------------------------------------------------------------

struct ReadCase {
  const char* name;
  std::string file;
  const char* section;
  const char* key;
  std::optional<std::string> expected;  // nullopt: the default comes back
};

class IniRead : public testing::TestWithParam<ReadCase> {};

// Works on the document alone, with no file and no length limit. A value that is expected to be
// absent must come back as no value, which is different from the empty string of "k=".
TEST_P(IniRead, GivesTheProfileValue) {
  const ReadCase& c = GetParam();
  CIniDocument doc(c.file);
  const auto v = doc.Find(c.section, c.key);
  if (c.expected) {
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(std::string(*v), *c.expected);
  } else {
    EXPECT_FALSE(v.has_value()) << std::string(v.value_or(""));
  }
  // An unchanged document gives back exactly the bytes it was made from.
  EXPECT_EQ(doc.Serialize(), c.file);
}

// Far longer than the 1023 bytes that CIniFile::GetString returns; Find gives it back whole.
const std::string kBig(5000, 'x');

// Blanks around names and values are dropped, then one matching pair of quotes, so k=""v"" reads
// as "v" with its inner quotes. A line splits at its first equals sign. Only the first section of
// a name is searched, so j below the second [a] is not found, and that lookup ignores case. An
// unclosed header still starts a section. The key "k" followed by a NUL is another name than "k",
// so the next line supplies the value.
INSTANTIATE_TEST_SUITE_P(
    Files, IniRead,
    testing::Values(
        ReadCase{"plain", "[A]\nk=v\n", "A", "k", "v"},
        ReadCase{"double_quotes", "[A]\nk=\"  v  \"\n", "A", "k", "  v  "},
        ReadCase{"single_quotes", "[A]\nk='  v  '\n", "A", "k", "  v  "},
        ReadCase{"one_pair_only", "[A]\nk=\"\"v\"\"\n", "A", "k", "\"v\""},
        ReadCase{"mismatched_quotes_kept", "[A]\nk=\"v'\n", "A", "k", "\"v'"},
        ReadCase{"lone_quote_kept", "[A]\nk=\"\n", "A", "k", "\""},
        ReadCase{"quote_inside_kept", "[A]\nk=a \"b\"\n", "A", "k", "a \"b\""},
        ReadCase{"empty_quotes", "[A]\nk=\"\"\n", "A", "k", ""},
        ReadCase{"blanks_around", "  [ A ]  \n\t k \t=\t v w \t\n", "A", "k", "v w"},
        ReadCase{"case_insensitive", "[Process]\nNAME1=x\n", "PROCESS", "name1", "x"},
        ReadCase{"empty_value", "[A]\nk=\n", "A", "k", ""},
        ReadCase{"value_with_equals", "[A]\nk=a=b\n", "A", "k", "a=b"},
        ReadCase{"comment_line", "[A]\n;k=v\n", "A", "k", std::nullopt},
        ReadCase{"indented_comment", "[A]\n   ; k=v\nk=w\n", "A", "k", "w"},
        ReadCase{"semicolon_in_value", "[A]\nk=a ; b\n", "A", "k", "a ; b"},
        ReadCase{"hash_is_not_comment", "[A]\n#k=v\n", "A", "#k", "v"},
        ReadCase{"duplicate_key_first_wins", "[A]\nk=1\nk=2\n", "A", "k", "1"},
        ReadCase{"duplicate_section_first_wins", "[A]\nk=1\n[A]\nk=2\nj=3\n", "A", "k", "1"},
        ReadCase{"duplicate_section_unseen", "[A]\nk=1\n[a]\nj=3\n", "A", "j", std::nullopt},
        ReadCase{"crlf", "[A]\r\nk=v\r\n", "A", "k", "v"},
        ReadCase{"mixed_line_ends", "[A]\r\nj=1\nk=v\r\n", "A", "k", "v"},
        ReadCase{"no_final_newline", "[A]\nk=v", "A", "k", "v"},
        ReadCase{"utf8_bom", "\xEF\xBB\xBF[A]\nk=v\n", "A", "k", "v"},
        ReadCase{"utf8_text", "[A]\nk=\"Grüße €\"\n", "A", "k", "Grüße €"},
        ReadCase{"line_without_equals", "[A]\nk\nj=1\n", "A", "k", std::nullopt},
        ReadCase{"line_without_equals_skipped", "[A]\ngarbage line\nk=v\n", "A", "k", "v"},
        ReadCase{"empty_key_name", "[A]\n=v\n", "A", "", std::nullopt},
        ReadCase{"key_before_any_section", "k=v\n[A]\n", "A", "k", std::nullopt},
        ReadCase{"unclosed_header_opens_section", "[A]\nk=1\n[B\nk=2\n", "B", "k", "2"},
        ReadCase{"unclosed_header_ends_previous", "[A]\n[B\nk=2\n", "A", "k", std::nullopt},
        ReadCase{"text_after_header", "[A] trailing\nk=v\n", "A", "k", "v"},
        ReadCase{"missing_section", "[A]\nk=v\n", "B", "k", std::nullopt},
        ReadCase{"empty_file", "", "A", "k", std::nullopt},
        ReadCase{"long_value_whole", "[A]\nk=" + kBig + "\n", "A", "k", kBig},
        ReadCase{"binary_garbage", Bytes("\x00\xff[A\x01]\n\xfe=\x00\n[A]\nk=\x80\x00z\n"), "A", "k",
                 Bytes("\x80\x00z")},
        ReadCase{"nul_in_name", Bytes("[A]\nk\0=1\nk=2\n"), "A", "k", "2"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IniFile, CutsLongValuesAt1023Bytes) {
  TempDir dir;
  WriteBytes(dir / "s.ini", "[A]\nk=" + kBig + "\nq=\"" + kBig + "\"\n");
  CIniFile ini(dir / "s.ini");
  EXPECT_EQ(ini.GetString("k", "A"), std::string(1023, 'x'));
  // The stored text is 5002 bytes with its quotes. They come off before the cut, otherwise the
  // result would begin with a quote and hold only 1022 x.
  EXPECT_EQ(ini.GetString("q", "A"), std::string(1023, 'x'));
  // Cutting is a read matter: the file keeps the whole value.
  ASSERT_TRUE(ini.WriteString("other", "1"));
  ASSERT_TRUE(ini.Flush());
  EXPECT_NE(ReadBytes(dir / "s.ini").find("k=" + kBig + "\n"), std::string::npos);
}

// A section given in a call stays current for later calls that name none. The first read selects A
// even though its key is missing, and the GetInt with GENERAL then moves on to that section.
TEST(IniFile, DefaultsAndCurrentSection) {
  TempDir dir;
  WriteBytes(dir / "s.ini", "[GENERAL]\nShowBalloons=7\n[A]\nk=v\n");
  CIniFile ini(dir / "s.ini");
  EXPECT_EQ(ini.GetString("missing", "A", "dflt"), "dflt");
  EXPECT_EQ(ini.GetString("k"), "v");  // "A" stayed current
  EXPECT_EQ(ini.GetInt("ShowBalloons", 3, "GENERAL"), 7);
  // GENERAL has no such key, so the caller's default comes back and not 0.
  EXPECT_EQ(ini.GetInt("ShowTrayIcon", 5), 5);
  EXPECT_EQ(ini.Section(), "GENERAL");
}

TEST(IniFile, MissingFileReadsEmptyAndIsCreatedOnFlush) {
  TempDir dir;
  CIniFile ini(dir / "new.ini");
  // Reading a file that does not exist gives the default and leaves nothing pending, so the Flush
  // after it succeeds without writing.
  EXPECT_EQ(ini.GetInt("FileVersion", 1, "GENERAL"), 1);
  EXPECT_TRUE(ini.Flush());  // nothing pending: nothing created
  EXPECT_FALSE(IsRegularFile(dir / "new.ini"));
  ASSERT_TRUE(ini.WriteInt("FileVersion", 2, "GENERAL"));
  ASSERT_TRUE(ini.Flush());
  EXPECT_EQ(ReadBytes(dir / "new.ini"), "[GENERAL]\nFileVersion=2\n");
}

struct IntCase {
  const char* text;
  int expected;
};

class IniInt : public testing::TestWithParam<IntCase> {};

// Leading blanks and one sign are accepted, then digits up to the first other character: "12abc"
// gives 12, and "0x28" gives 0 because it stops at the x. Values out of range end at the nearest
// limit of int.
TEST_P(IniInt, ConvertsAsAtoi) { EXPECT_EQ(CIniFile::ParseInt(GetParam().text), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Texts, IniInt,
                         testing::Values(IntCase{"0", 0}, IntCase{"42", 42}, IntCase{"-7", -7}, IntCase{"+9", 9},
                                         IntCase{"  12", 12}, IntCase{"12abc", 12}, IntCase{"abc", 0},
                                         IntCase{"", 0}, IntCase{"0x28", 0}, IntCase{"- 3", 0},
                                         IntCase{"2147483647", 2147483647},
                                         IntCase{"99999999999999999999", 2147483647},
                                         IntCase{"-2147483648", -2147483647 - 1},
                                         IntCase{"-99999999999", -2147483647 - 1}));

// ---- writing -------------------------------------------------------------

struct WriteCase {
  const char* name;
  std::string before;
  const char* section;
  const char* key;
  std::optional<std::string> value;  // nullopt deletes
  std::string after;
  // Needed for values written with quotes: "\"vim\"" is stored as given, but a read returns vim.
  const char* readBack = nullptr;  // what a read then gives, when not the value itself
};

class IniWrite : public testing::TestWithParam<WriteCase> {};

// Compares the whole file and not just the value, so a comment, blank line or line end changed
// elsewhere fails the test too.
TEST_P(IniWrite, ChangesOnlyItsLine) {
  const WriteCase& c = GetParam();
  TempDir dir;
  WriteBytes(dir / "s.ini", c.before);
  {
    // The inner scope ends the writer before the file is read, so a flush by its destructor would
    // also show in the comparison.
    CIniFile ini(dir / "s.ini");
    ASSERT_TRUE(c.value ? ini.WriteString(c.key, std::string_view(*c.value), c.section)
                        : ini.WriteString(c.key, std::nullopt, c.section));
    ASSERT_TRUE(ini.Flush());
  }
  EXPECT_EQ(ReadBytes(dir / "s.ini"), c.after);
  // And the new file reads back as written.
  CIniFile again(dir / "s.ini");
  if (c.value) EXPECT_EQ(again.GetString(c.key, c.section, "<none>"), c.readBack ? c.readBack : *c.value);
  else EXPECT_EQ(again.GetString(c.key, c.section, "<none>"), "<none>");
}

// Holds what an edit must leave alone: comments, blank lines, an unrelated key, and a Name1 in
// SERVICE next to the one in PROCESS.
const std::string kRich =
    "; Orvane settings\n"
    "[GENERAL]\n"
    "FileVersion=2\n"
    "\n"
    "[PROCESS]\n"
    "; my rule\n"
    "Name1=\"gedit\"\n"
    "Extra=keep me\n"
    "\n"
    "[SERVICE]\n"
    "Name1=\"cron\"\n";

// A replaced line takes the key as the caller spelled it, so Name1 becomes name1. A new key goes
// after the last line of its section that is not blank, keeping the gap before the next header.
// Replacing changes the first duplicate only, but deleting removes them all, since the shadowed
// k=2 would otherwise become the value. New lines use the file's own line ends, and an unfinished
// last line is ended before anything is added.
INSTANTIATE_TEST_SUITE_P(
    Files, IniWrite,
    testing::Values(
        WriteCase{"replace_in_place", kRich, "PROCESS", "name1", "\"vim\"",
                  "; Orvane settings\n[GENERAL]\nFileVersion=2\n\n[PROCESS]\n; my rule\nname1=\"vim\"\n"
                  "Extra=keep me\n\n[SERVICE]\nName1=\"cron\"\n",
                  "vim"},
        WriteCase{"append_to_section_before_blank", kRich, "PROCESS", "Type1", "1",
                  "; Orvane settings\n[GENERAL]\nFileVersion=2\n\n[PROCESS]\n; my rule\nName1=\"gedit\"\n"
                  "Extra=keep me\nType1=1\n\n[SERVICE]\nName1=\"cron\"\n"},
        WriteCase{"new_section_at_end", kRich, "FOLDER", "FolderName1", "\"/tmp\"",
                  kRich + "[FOLDER]\nFolderName1=\"/tmp\"\n", "/tmp"},
        WriteCase{"delete_keeps_rest", kRich, "PROCESS", "Name1", std::nullopt,
                  "; Orvane settings\n[GENERAL]\nFileVersion=2\n\n[PROCESS]\n; my rule\n"
                  "Extra=keep me\n\n[SERVICE]\nName1=\"cron\"\n"},
        WriteCase{"delete_missing_is_no_change", kRich, "PROCESS", "Name9", std::nullopt, kRich},
        WriteCase{"delete_removes_shadowed_duplicates", "[A]\nk=1\nj=0\nk=2\n", "A", "k", std::nullopt,
                  "[A]\nj=0\n"},
        WriteCase{"replace_first_duplicate", "[A]\nk=1\nk=2\n", "A", "k", "3", "[A]\nk=3\nk=2\n"},
        WriteCase{"duplicate_section_first_changes", "[A]\nk=1\n[B]\n[A]\nk=2\n", "A", "k", "3",
                  "[A]\nk=3\n[B]\n[A]\nk=2\n"},
        WriteCase{"crlf_file_stays_crlf", "[A]\r\nk=1\r\n", "A", "j", "2", "[A]\r\nk=1\r\nj=2\r\n"},
        WriteCase{"bom_kept", "\xEF\xBB\xBF[A]\nk=1\n", "A", "k", "2", "\xEF\xBB\xBF[A]\nk=2\n"},
        WriteCase{"no_final_newline", "[A]\nk=1", "A", "j", "2", "[A]\nk=1\nj=2\n"},
        WriteCase{"no_final_newline_new_section", "[A]\nk=1", "B", "j", "2", "[A]\nk=1\n[B]\nj=2\n"},
        WriteCase{"empty_section_gets_key", "[A]\n\n[B]\n", "A", "k", "1", "[A]\nk=1\n\n[B]\n"},
        WriteCase{"garbage_lines_kept", "[A]\nnot a key\n\x01\xff\n", "A", "k", "1",
                  "[A]\nnot a key\n\x01\xff\nk=1\n"},
        WriteCase{"empty_value", "[A]\nk=1\n", "A", "k", "", "[A]\nk=\n"},
        WriteCase{"quoted_value_with_blanks", "", "A", "k", "\" lead\"", "[A]\nk=\" lead\"\n", " lead"}),
    [](const auto& info) { return std::string(info.param.name); });

// Each refused text would read back as something else, and a refusal must leave no pending change.
TEST(IniFile, RefusesWhatALineCannotHold) {
  TempDir dir;
  WriteBytes(dir / "s.ini", kRich);
  CIniFile ini(dir / "s.ini");
  // The newline would end the value early and turn the rest into a key of its own, Injected1.
  EXPECT_FALSE(ini.WriteString("k", "a\nInjected1=x", "PROCESS"));
  EXPECT_FALSE(ini.WriteString("k", "a\rb", "PROCESS"));
  // Reading splits at the first equals sign, so this would come back as key "a" with the value
  // "b=1".
  EXPECT_FALSE(ini.WriteString("a=b", "1", "PROCESS"));
  EXPECT_FALSE(ini.WriteString("a\nb", "1", "PROCESS"));
  // With this first character the line would be a comment, and with the bracket of the next case a
  // section header.
  EXPECT_FALSE(ini.WriteString(";k", "1", "PROCESS"));
  EXPECT_FALSE(ini.WriteString("[k", "1", "PROCESS"));
  // Blanks around a key are dropped on reading, which leaves an empty name that no lookup finds.
  EXPECT_FALSE(ini.WriteString("  ", "1", "PROCESS"));
  // A header ends at its closing bracket and text after it is ignored, so this section would read
  // back as "A".
  EXPECT_FALSE(ini.WriteString("k", "1", "A]B"));
  EXPECT_FALSE(ini.WriteString("k", "1", "A\nB"));
  EXPECT_FALSE(ini.WriteString("k", "1", ""));
  // Not dirty, so the Flush below succeeds without having anything to write.
  EXPECT_FALSE(ini.IsDirty());
  EXPECT_TRUE(ini.Flush());
  EXPECT_EQ(ReadBytes(dir / "s.ini"), kRich);
}

TEST(IniFile, ManyWritesOneReplacement) {
  TempDir dir;
  CIniFile ini(dir / "s.ini");
  for (int n = 1; n <= 2000; ++n) {
    ASSERT_TRUE(ini.WriteString("Name" + std::to_string(n), "\"p" + std::to_string(n) + "\"", "PROCESS"));
    ASSERT_TRUE(ini.WriteInt("Type" + std::to_string(n), n % 4, "PROCESS"));
  }
  // Deletes the types with odd numbers. No section is given, so this relies on PROCESS still being
  // current from the loop above.
  for (int n = 1; n <= 2000; n += 2) ASSERT_TRUE(ini.WriteString("Type" + std::to_string(n), std::nullopt));
  EXPECT_FALSE(IsRegularFile(dir / "s.ini"));  // nothing on disk before Flush
  ASSERT_TRUE(ini.Flush());
  CIniFile back(dir / "s.ini");
  // Also makes PROCESS the current section for the two reads that follow.
  EXPECT_EQ(back.GetString("Name1999", "PROCESS"), "p1999");
  EXPECT_EQ(back.GetInt("Type1999", -1), -1);
  // 2000 % 4 is 0, and the default of -1 shows that this 0 was really stored.
  EXPECT_EQ(back.GetInt("Type2000", -1), 0);
}

// ---- the file on disk ----------------------------------------------------

TEST(IniFile, SymlinkStaysASymlink) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "real").c_str(), 0700), 0);
  WriteBytes(dir / "real/Settings.ini", "[A]\nk=1\n");
  ASSERT_EQ(symlink("real/Settings.ini", (dir / "Settings.ini").c_str()), 0);  // relative target
  // A second link that points to the first, so saving has to follow two steps to reach the real
  // file.
  ASSERT_EQ(symlink((dir / "Settings.ini").c_str(), (dir / "chain.ini").c_str()), 0);
  {
    CIniFile ini(dir / "chain.ini");
    EXPECT_EQ(ini.GetString("k", "A"), "1");
    ASSERT_TRUE(ini.WriteString("k", "2"));
    ASSERT_TRUE(ini.Flush());
  }
  struct stat st{};
  // lstat describes the link itself, where stat would follow it and report a regular file even if
  // the link were intact.
  ASSERT_EQ(lstat((dir / "Settings.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(lstat((dir / "chain.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The new text is in the file at the end of the chain, so the links were followed and not
  // replaced.
  EXPECT_EQ(ReadBytes(dir / "real/Settings.ini"), "[A]\nk=2\n");

  // A link whose target does not exist yet: the target is created.
  ASSERT_EQ(symlink("real/later.ini", (dir / "dangling.ini").c_str()), 0);
  {
    // Opened through a link that leads nowhere yet, so there is nothing to read and the first
    // Flush has to create the target.
    CIniFile ini(dir / "dangling.ini");
    ASSERT_TRUE(ini.WriteString("k", "3", "A"));
    ASSERT_TRUE(ini.Flush());
  }
  ASSERT_EQ(lstat((dir / "dangling.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadBytes(dir / "real/later.ini"), "[A]\nk=3\n");
}

TEST(IniFile, KeepsModeAndLeavesNoTemporaryFile) {
  TempDir dir;
  WriteBytes(dir / "s.ini", "[A]\n");
  // 0640 differs from the 0644 that a newly created file gets, so a replacement that did not copy
  // the old mode would be noticed.
  ASSERT_EQ(chmod((dir / "s.ini").c_str(), 0640), 0);
  {
    CIniFile ini(dir / "s.ini");
    ASSERT_TRUE(ini.WriteString("k", "1", "A"));
  }  // the destructor flushes
  struct stat st{};
  ASSERT_EQ(stat((dir / "s.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadBytes(dir / "s.ini"), "[A]\nk=1\n");
  // ls -A also lists names that begin with a dot, so a hidden temporary file would show up.
  const std::string listing = [&] {
    std::string out;
    FILE* p = popen(("ls -A '" + dir.Path() + "'").c_str(), "r");
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
    return out;
  }();
  EXPECT_EQ(listing, "s.ini\n");
}

TEST(IniFile, NewFileIsReadableWhateverTheUmask) {
  TempDir dir;
  // This mask would turn 0644 into 0600 for a file created the usual way. It applies to the whole
  // process, so it is put back once the file has been written.
  const mode_t old = umask(077);
  {
    CIniFile ini(dir / "s.ini");
    ASSERT_TRUE(ini.WriteString("k", "1", "A"));
    ASSERT_TRUE(ini.Flush());
  }
  umask(old);
  struct stat st{};
  ASSERT_EQ(stat((dir / "s.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// Root reads every file, so as root the accessor runs in a child process
// as "nobody", which owns the folder and the file and may write both: only
// the accessor's own refusal keeps the file.
TEST(IniFile, UnreadableFileIsNeverOverwritten) {
  TempDir dir;
  WriteBytes(dir / "s.ini", "[A]\nk=1\n");
  // Write permission without read permission: a save could go through, but the old contents cannot
  // be loaded to be kept.
  ASSERT_EQ(chmod((dir / "s.ini").c_str(), 0200), 0);
  const passwd* nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  if (geteuid() == 0) {
    ASSERT_NE(nobody, nullptr);
    // The folder changes owner too, so that creating or renaming a file in it would be permitted.
    ASSERT_EQ(chown(dir.Path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ASSERT_EQ(chown((dir / "s.ini").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  const std::string path = dir / "s.ini";
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups are dropped before the user id, because a process that has given up root may no
    // longer change its groups. Exit code 100 tells a failure here from the step bits, which add
    // up to 15 at most.
    if (nobody && (setgroups(0, nullptr) != 0 || setresgid(nobody->pw_gid, nobody->pw_gid, nobody->pw_gid) != 0 ||
                   setresuid(nobody->pw_uid, nobody->pw_uid, nobody->pw_uid) != 0))
      _exit(100);
    // One bit per step that went wrong.
    int failed = 0;
    // Built empty and then given its path, because SetFile returns a result that the constructor
    // cannot.
    CIniFile ini;
    if (ini.SetFile(path)) failed |= 1;
    if (ini.GetString("k", "A", "d") != "d") failed |= 2;
    // The write is accepted in memory even though the load failed; it is Flush that has to refuse.
    if (!ini.WriteString("j", "2", "A")) failed |= 4;
    if (ini.Flush()) failed |= 8;
    // _exit skips the destructors. A normal return would run the child's copy of TempDir and
    // delete the directory that the parent is about to check.
    _exit(failed);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "steps that failed (bits): SetFile 1, GetString 2, WriteString 4, Flush 8";
  // Gives back read permission so that the check below also works when the test does not run as
  // root.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(ReadBytes(path), "[A]\nk=1\n");
}

TEST(IniFile, DirectoryInPlaceOfTheFileIsLeftAlone) {
  TempDir dir;
  ASSERT_EQ(mkdir((dir / "s.ini").c_str(), 0700), 0);
  CIniFile ini;
  EXPECT_FALSE(ini.SetFile(dir / "s.ini"));
  // A failed load leaves the accessor usable and empty, so reads give their defaults.
  EXPECT_EQ(ini.GetInt("k", 4, "A"), 4);
  ASSERT_TRUE(ini.WriteString("k", "1", "A"));
  // If the save simply put a new file in place of what it found, it could succeed here; the
  // refused load has to stop it.
  EXPECT_FALSE(ini.Flush());
  EXPECT_FALSE(IsRegularFile(dir / "s.ini"));
}

TEST(IniFile, WriteIntoMissingDirectoryFails) {
  TempDir dir;
  CIniFile ini(dir / "no/such/s.ini");
  ASSERT_TRUE(ini.WriteString("k", "1", "A"));
  EXPECT_FALSE(ini.Flush());
  // A failed Flush keeps the change pending, and it does not create the folders on the way.
  EXPECT_TRUE(ini.IsDirty());
}

// A child saves a large file in a loop, each save a different generation of
// the same keys; it is killed with SIGKILL at random moments. Whatever the
// moment, the file must be one whole generation: every key present, every
// value of one generation, the end marker in place.
TEST(IniFile, KillDuringSaveLeavesOldOrNewFile) {
  TempDir dir;
  const std::string path = dir / "Settings.ini";
  const std::string helper = std::string(ORVANE_BINARY_DIR) + "/tests/helpers/inifile_saver";
  constexpr int kKeys = 3000;
  // The seed is fixed, so the random numbers repeat from run to run, although the delays also
  // depend on the measured time.
  std::mt19937 rng(12345);
  for (int round = 0; round < 12; ++round) {
    // Every round has its own range of generations, round 3 beginning at 3000, so the first mark
    // waited for is not one left in the file by the round before.
    const std::string start = std::to_string(round * 1000);
    const std::string keys = std::to_string(kKeys);
    char* argv[] = {const_cast<char*>(helper.c_str()), const_cast<char*>(path.c_str()),
                    const_cast<char*>(start.c_str()), const_cast<char*>(keys.c_str()), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, argv, environ), 0);
    // Wait (bounded) until this child has saved twice, which also tells
    // how long one save cycle takes; then kill it at a random point of a
    // cycle, so that over the rounds kills land while the file is written.
    auto waitFor = [&](int generation) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The newline belongs to the mark: without it, generation 1 would also be found in
      // "Generation=1000".
      const std::string mark = "Generation=" + std::to_string(generation) + "\n";
      for (;;) {
        std::string bytes;
        // In the first round the file does not exist at first; a failed read just means waiting
        // longer.
        if (ReadWholeFile(path, bytes) == ReadResult::Ok && bytes.find(mark) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    };
    ASSERT_TRUE(waitFor(round * 1000)) << "the saver never saved";
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitFor(round * 1000 + 1)) << "the saver saved only once";
    const auto cycleUs = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - first);
    // The remainder picks a delay from 0 up to one full cycle: for 4000 microseconds, 0 to 4000.
    // The added 1 also prevents a division by zero if the measured cycle is 0.
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (cycleUs.count() + 1)));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Shows that the saver was still at work when the signal came; had it ended by itself, the
    // round would prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself";

    // A new accessor in each round, so the values come from what the killed child left on disk.
    CIniFile ini(path);
    const int generation = ini.GetInt("Generation", -1, "GENERAL");
    // The second save was seen complete before the kill, so an older generation here would mean
    // that a finished save was lost.
    ASSERT_GE(generation, round * 1000 + 1);
    // A file cut off at the end would lose this marker, and a mixture of two saves could give it
    // another number than the one read above.
    ASSERT_EQ(ini.GetString("End", "ZZZ"), std::to_string(generation));
    // Samples every 97th key, from 1 up to 2911, which is 31 reads a round spread over the whole
    // section.
    for (int n = 1; n <= kKeys; n += 97)
      ASSERT_EQ(ini.GetInt("Name" + std::to_string(n), -1, "PROCESS"), generation) << n;
  }
  // Temporary files that killed saves left behind show kills that landed
  // mid-write (not asserted: where a kill lands is up to the scheduler).
  int leftovers = 0;
  FILE* p = popen(("ls -A '" + dir.Path() + "'").c_str(), "r");
  char buf[256];
  while (fgets(buf, sizeof buf, p))
    if (std::string(buf).find(".tmp.") != std::string::npos) ++leftovers;
  pclose(p);
  std::printf("%d of 12 kills landed while the file was being written\n", leftovers);
}

}  // namespace
