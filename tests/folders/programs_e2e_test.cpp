// Folder rules under the way real programs write files, end to end: the real
// Orvane with one rule per (program, option set) on folders of their own,
// each rule's command firing_log, which records every firing (operation,
// %FILE1%, %FILE2%) and the size of the file as the command saw it. Each
// program's firings are compared with the expected rows, one to one, once a
// sentinel file's changes have come after them: nothing missing, nothing
// twice, and the firing that should see the finished file sees its size.
#include <gtest/gtest.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/folders/tempdir.h"
#include "tests/support/orvaneprocess.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bits that are or-ed into a rule's Option value, which Settings.ini holds in decimal: A | R | SUB
// is 0x025 and is written as 37.
constexpr int A = 0x001, D = 0x002, R = 0x004, M = 0x008, SUB = 0x020, UNLOCKED = 0x040;

// One firing as its command logged it. A size of -1 stands for a file without a known size, and ns
// is used only to put rows in order.
struct CRow {
  std::string op, file1, file2;  // relative to the rule's folder
  long long size1 = -1, size2 = -1, ns = 0;
  // What the command saw of the file the firing leaves in place.
  long long Seen() const { return op == "RENAME" ? size2 : size1; }
};

// One firing a rule must produce. Set final only where the named file still exists under that name
// when Compare runs, because the logged size is held against the file on disk at that moment.
struct CExpect {
  std::string op, file1, file2;  // fnmatch patterns
  bool final = false;            // the command sees the finished file
};

// One rule and all the firings it may cause; with empty rows, any firing but the sentinel's is a
// failure. The tag is also the name of the rule's log file, so it must be unique within a table.
struct CRuleCase {
  std::string tag;
  int option;
  std::string filter;
  std::vector<CExpect> rows;
};

// One program run in a folder of its own. The name becomes the watched folder, and the name plus
// ".out" the outside directory, where input can be prepared without firing a rule. The sentinel's
// name must pass the filter of every rule here, or the wait for it runs out.
struct CScenario {
  std::string name;
  std::function<void(const std::string& dir, const std::string& outside)> setup;
  std::string action;  // run by /bin/sh in the folder; OUT is the outside directory
  std::string then;    // run once the action's rows are all there
  std::string sentinel;
  std::vector<CRuleCase> rules;
};

std::vector<CExpect> Times(int n, const std::vector<CExpect>& rows) {
  std::vector<CExpect> out;
  for (int i = 0; i < n; ++i) out.insert(out.end(), rows.begin(), rows.end());
  return out;
}

// With flags 0 a * also matches slashes and leading dots, so "sed*" would match in subfolders too.
// An empty file2 pattern matches only an empty file2, which keeps a row with a second file from
// passing for one without.
bool Matches(const CExpect& e, const CRow& r) {
  return e.op == r.op && fnmatch(e.file1.c_str(), r.file1.c_str(), 0) == 0 &&
         fnmatch(e.file2.c_str(), r.file2.c_str(), 0) == 0;
}

std::string Show(const CRow& r) {
  return r.op + " " + r.file1 + (r.file2.empty() ? "" : " -> " + r.file2) + " (" + std::to_string(r.Seen()) + ")";
}

// Holds one running instance and the rules it watches. All Add calls must come before Start, which
// writes the settings once; a rule added later would not reach the instance. Rows can be read at
// any time after that, as each call reads the log afresh.
class CFolderRig {
 public:
  CFolderRig() = default;
  void Add(const std::string& folder, const CRuleCase& rule) { m_rules.push_back({folder, rule}); }

  void Start() {
    fs::create_directories(m_tree.UserDir());
    std::ofstream ini(m_tree.UserDir() + "/Settings.ini");
    ini << "[GENERAL]\nFileVersion=2\n[FOLDER]\n";
    // Numbers in the keys start at 1, so the first rule gets FolderName1, Filter1 and so on.
    int n = 0;
    for (const auto& [folder, rule] : m_rules) {
      ++n;
      ini << "FolderName" << n << "=\"" << folder << "\"\n"
          << "Filter" << n << "=" << rule.filter << "\n"
          << "ModCommand" << n << "=" << FIRING_LOG_PATH << " " << LogOf(rule.tag) << " %TYPE% %FILE1% %FILE2%\n"
          << "unused" << n << "=0\n"
          << "Option" << n << "=" << rule.option << "\n"
          << "TriggerCount" << n << "=1\n";
    }
    // Closing flushes the settings to disk before the -sign run and the instance started after it
    // need them.
    ini.close();
    ASSERT_EQ(m_tree.RunToEnd({"-sign"}), 0);
    m_pid = m_tree.Start();
    // Changes made before this message might go unseen, so no scenario's action may run until
    // Start has returned.
    ASSERT_TRUE(m_tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, m_pid));
  }

  std::string LogOf(const std::string& tag) const { return m_logs / tag; }

  // Reads a rule's log into rows with paths relative to the folder. A path outside the folder
  // stays as it is; the slash in the prefix keeps "/r/tar2/x" from counting as inside "/r/tar".
  std::vector<CRow> Rows(const std::string& tag, const std::string& folder) const {
    std::vector<CRow> rows;
    std::ifstream in(LogOf(tag));
    std::string line;
    auto rel = [&folder](const std::string& p) { return p.rfind(folder + "/", 0) == 0 ? p.substr(folder.size() + 1) : p; };
    while (std::getline(in, line)) {
      std::vector<std::string> f;
      std::stringstream ss(line);
      for (std::string part; std::getline(ss, part, '\t');) f.push_back(part);
      // Lines without exactly six fields are skipped, so one that is only partly written does not
      // reach the number parsing short of fields. An empty second file between two tabs still
      // counts as a field.
      if (f.size() != 6) continue;
      rows.push_back({f[0], rel(f[1]), rel(f[2]), std::stoll(f[3]), std::stoll(f[4]), std::stoll(f[5])});
    }
    // Compare hands out expectations in row order, so rows go by their ns value and not by their
    // place in the log.
    std::sort(rows.begin(), rows.end(), [](const CRow& a, const CRow& b) { return a.ns < b.ns; });
    return rows;
  }

  // Polls until done() holds or the limit has passed. The condition is tested before the clock, so
  // it is tried at least once and a late success still counts. The wait can exceed the limit by
  // the time done() itself takes.
  static bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

 private:
  COrvaneTree m_tree;
  // The logs lie in a temporary directory of their own, so writing them changes nothing in a
  // watched folder.
  CTempDir m_logs;
  std::vector<std::pair<std::string, CRuleCase>> m_rules;
  pid_t m_pid = -1;
};

// Matches rows to expectations one to one, in the rows' order.
struct CMatch {
  // An expectation no row took, a row no expectation took, and a matched row whose size differs
  // from the file's. The last kind still counts as matched, so it does not appear in missing.
  std::vector<std::string> missing, extra, wrongSize;
};

// Greedy: each row takes the first unused expectation that matches it. Where several expectations
// match the same row, their order therefore matters. For two MODIFY rows of notes.txt, the first
// row takes the plain entry and the second the one marked final, so the final one must be listed
// last.
CMatch Compare(const std::vector<CExpect>& expected, const std::vector<CRow>& rows, const std::string& folder) {
  CMatch m;
  std::vector<bool> used(expected.size());
  for (const CRow& r : rows) {
    bool found = false;
    for (size_t i = 0; i < expected.size() && !found; ++i) {
      if (used[i] || !Matches(expected[i], r)) continue;
      used[i] = found = true;
      if (!expected[i].final) continue;
      struct stat st {};
      // After a rename the file is found under its second name, the same choice that Seen() makes
      // for the size.
      const std::string& name = r.op == "RENAME" ? r.file2 : r.file1;
      const long long size = stat((folder + "/" + name).c_str(), &st) == 0 ? st.st_size : -1;
      if (r.Seen() != size) m.wrongSize.push_back(Show(r) + ", finished " + std::to_string(size));
    }
    if (!found) m.extra.push_back(Show(r));
  }
  for (size_t i = 0; i < expected.size(); ++i)
    if (!used[i]) m.missing.push_back(expected[i].op + " " + expected[i].file1 + " " + expected[i].file2);
  return m;
}

// The script sits in single quotes, so it must not contain one itself; double quotes and dollars
// pass through the outer shell to the inner one untouched. With -e the inner shell stops at the
// first failing command, and that status reaches the caller's check for 0.
std::string Sh(const std::string& dir, const std::string& outside, const std::string& script) {
  return "cd '" + dir + "' && OUT='" + outside + "' /bin/sh -ec '" + script + "'";
}

// Runs every scenario, then the sentinels, then compares and prints.
void RunTable(std::vector<CScenario> scenarios) {
  CTempDir root;
  CFolderRig rig;
  for (const CScenario& s : scenarios) {
    const std::string dir = root / s.name, outside = root / (s.name + ".out");
    fs::create_directories(dir);
    fs::create_directories(outside);
    // Setup comes before the instance starts, so what it creates is the starting state and not a
    // change to be reported.
    if (s.setup) s.setup(dir, outside);
    for (const CRuleCase& r : s.rules) rig.Add(dir, r);
  }
  // A failed ASSERT inside Start only returns from Start; this wrapper ends RunTable as well,
  // instead of letting every wait below run out.
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  // Looks only at missing rows, as it serves to end a wait early. Unexpected rows and wrong sizes
  // are judged once the sentinels have come.
  auto complete = [&](const CScenario& s) {
    const std::string dir = root / s.name;
    for (const CRuleCase& r : s.rules)
      if (!Compare(r.rows, rig.Rows(r.tag, dir), dir).missing.empty()) return false;
    return true;
  };
  for (const CScenario& s : scenarios) {
    const std::string dir = root / s.name, outside = root / (s.name + ".out");
    ASSERT_EQ(std::system(Sh(dir, outside, s.action).c_str()), 0) << s.name;
    // The rows must be in before the follow-up step runs, since that may remove the very files
    // they are about. Missing rows do not stop the table, so the remaining scenarios are still
    // tried.
    EXPECT_TRUE(CFolderRig::WaitUntil([&] { return complete(s); }, 30s)) << s.name << ": rows missing";
    if (!s.then.empty()) ASSERT_EQ(std::system(Sh(dir, outside, s.then).c_str()), 0) << s.name;
  }
  // The sentinel: written twice. Changes come in order, and a file's second
  // write within the window is held to its trailing edge, so once every
  // rule has the sentinel's last firing, everything before it has come.
  auto sentinelRows = [&](const CScenario& s, const CRuleCase& r, const std::string& op) {
    const std::string dir = root / s.name;
    int n = 0;
    for (const CRow& row : rig.Rows(r.tag, dir)) n += row.op == op && row.file1 == s.sentinel;
    return n;
  };
  for (int round = 1; round <= 2; ++round) {
    for (const CScenario& s : scenarios) CTempDir::Write(root / s.name + "/" + s.sentinel, "sentinel\n");
    for (const CScenario& s : scenarios)
      for (const CRuleCase& r : s.rules) {
        // A rule with M waits for one MODIFY in the first round and two in the second. A rule
        // without it waits for a single ADD, as the second write creates nothing. A rule with
        // neither A nor M would have no sentinel firing to wait for.
        const std::string op = (r.option & M) ? "MODIFY" : "ADD";
        const int want = (r.option & M) ? round : 1;
        EXPECT_TRUE(CFolderRig::WaitUntil([&] { return sentinelRows(s, r, op) >= want; }, 20s))
            << r.tag << ": no " << op << " of the sentinel";
      }
  }
  for (const CScenario& s : scenarios) {
    const std::string dir = root / s.name;
    for (const CRuleCase& r : s.rules) {
      std::vector<CRow> rows;
      // The sentinel's own firings are in no expectation and would otherwise be counted as extra.
      for (const CRow& row : rig.Rows(r.tag, dir))
        if (row.file1 != s.sentinel && row.file2 != s.sentinel) rows.push_back(row);
      const CMatch m = Compare(r.rows, rows, dir);
      std::printf("%-24s", r.tag.c_str());
      // Long results are cut to six rows and a total: 216 rows print six and then "... 216
      // firings". The comparison above used them all.
      const size_t shown = std::min<size_t>(rows.size(), 6);
      for (size_t i = 0; i < shown; ++i) std::printf("%s%s", i ? " | " : "", Show(rows[i]).c_str());
      if (rows.size() > shown) std::printf(" | ... %zu firings", rows.size());
      std::printf("%s\n", rows.empty() ? "(nothing)" : "");
      for (const std::string& x : m.missing) ADD_FAILURE() << r.tag << ": missing " << x;
      for (const std::string& x : m.extra) ADD_FAILURE() << r.tag << ": not expected " << x;
      for (const std::string& x : m.wrongSize) ADD_FAILURE() << r.tag << ": saw an unfinished file: " << x;
    }
  }
}

// Replaces any existing content. The temporary stream is closed at the end of the statement, so
// the file has its full size when the function returns.
void Write(const std::string& path, size_t bytes, char c = 'a') {
  std::ofstream(path, std::ios::binary) << std::string(bytes, c);
}

// The backslashes are meant for the inner shell that Sh starts: it receives \"\$\" within double
// quotes and hands vim "$". Each save appends a line, so a second save leaves a larger file than
// the first.
const std::string kVimSave =
    "vim -u NONE -i NONE -N -n -es -c \"set backupskip= backupcopy=auto\" "
    "-c \"call append(line(\\\"\\$\\\"), \\\"more\\\")\" -c wq "
    "notes.txt </dev/null";

}  // namespace

TEST(FolderPrograms, EachSaveIsReportedAsWhatItDid) {
  std::vector<CScenario> table;
  // vim saves through a backup: the file is renamed away and written anew
  // (in /tmp it would write in place: backupskip).
  table.push_back({"vim",
                   [](const std::string& d, const std::string&) { Write(d + "/notes.txt", 4); },
                   kVimSave + "; " + kVimSave,
                   "",
                   "zz-sentinel.txt",
                   {{"vim-all", A | D | R | M, "*.txt",
                     {{"RENAME", "notes.txt", "notes.txt~"}, {"ADD", "notes.txt", ""}, {"MODIFY", "notes.txt", ""},
                      {"RENAME", "notes.txt", "notes.txt~"}, {"ADD", "notes.txt", ""},
                      {"MODIFY", "notes.txt", "", true}}},
                    {"vim-modify", M, "*.txt", {{"MODIFY", "notes.txt", ""}, {"MODIFY", "notes.txt", "", true}}}}});
  // A second MODIFY for the one save would be reported as extra.
  table.push_back({"nano",
                   [](const std::string& d, const std::string&) { Write(d + "/notes.txt", 4); },
                   std::string("python3 ") + ORVANE_SOURCE_DIR + "/tests/folders/nano_drive.py notes.txt",
                   "",
                   "zz-sentinel.txt",
                   {{"nano-modify", M, "*.txt", {{"MODIFY", "notes.txt", "", true}}}}});
  // The temporary file's name varies, hence the pattern. Under "*.txt" that name is filtered out
  // and gives no ADD, yet the rename still fires because its new name passes.
  table.push_back({"sed",
                   [](const std::string& d, const std::string&) { Write(d + "/notes.txt", 40); },
                   "sed -i s/a/b/ notes.txt",
                   "",
                   "zz-sentinel.txt",
                   {{"sed-all", A | D | R | M, "",
                     {{"ADD", "sed*", ""}, {"MODIFY", "sed*", ""}, {"RENAME", "sed*", "notes.txt", true}}},
                    {"sed-appears", A | R, "*.txt", {{"RENAME", "sed*", "notes.txt", true}}}}});
  // Unlike sed's, this temporary name ends in .txt, so it passes the filter and its ADD is
  // expected. The rule with A alone gets nothing for notes.txt, which only ever appears through a
  // rename.
  table.push_back({"python",
                   {},
                   "python3 -c \"import os, tempfile; f = tempfile.NamedTemporaryFile(\\\"w\\\", dir=\\\".\\\", "
                   "prefix=\\\"tmp\\\", suffix=\\\".txt\\\", delete=False); f.write(\\\"text\\\" * 5000); f.close(); "
                   "os.replace(f.name, \\\"notes.txt\\\")\"",
                   "",
                   "zz-sentinel.txt",
                   {{"python-appears", A | R, "*.txt", {{"ADD", "tmp*.txt", ""}, {"RENAME", "tmp*.txt", "notes.txt", true}}},
                    {"python-add", A, "*.txt", {{"ADD", "tmp*.txt", ""}}}}});
  table.push_back({"echo-mv",
                   {},
                   "echo > a.txt; sleep 0.5; mv a.txt b.txt",
                   "",
                   "zz-sentinel.txt",
                   {{"echo-mv", A | R, "", {{"ADD", "a.txt", ""}, {"RENAME", "a.txt", "b.txt"}}}}});
  table.push_back({"logrotate",
                   [](const std::string& d, const std::string& out) {
                     // The configuration and the state file are kept outside, so that only the
                     // rotation itself touches the watched folder.
                     Write(d + "/app.log", 1000);
                     std::ofstream(out + "/rotate.conf")
                         << d << "/app.log {\n  create 0640\n  rotate 2\n  missingok\n}\n";
                   },
                   "logrotate -f -s \"$OUT/state\" \"$OUT/rotate.conf\"",
                   "",
                   "app.log.sentinel",
                   {{"logrotate", A | D | R, "app.log*", {{"RENAME", "app.log", "app.log.1"}, {"ADD", "app.log", ""}}}}});
  {
    // Into a tree that exists: a new folder's own files could be found by
    // the scan of it under their final names, a race of the test's making.
    std::vector<CExpect> appears, adds;
    // Odd numbers go to the subfolder: 3 gives "copy/sub/.f3.*", renamed to "copy/sub/f3". The dot
    // after the number matters, as without it the pattern for f1 would also match the temporary
    // file of f11.
    for (int i = 0; i < 12; ++i) {
      const std::string name = (i % 2 ? "copy/sub/f" : "copy/f") + std::to_string(i);
      const std::string temp = (i % 2 ? "copy/sub/.f" : "copy/.f") + std::to_string(i) + ".*";
      appears.push_back({"ADD", temp, ""});
      appears.push_back({"RENAME", temp, name, true});
      adds.push_back({"ADD", temp, ""});
    }
    table.push_back({"rsync",
                     [](const std::string& d, const std::string& out) {
                       fs::create_directories(d + "/copy/sub");
                       fs::create_directories(out + "/src/sub");
                       for (int i = 0; i < 12; ++i)
                         Write(out + (i % 2 ? "/src/sub/f" : "/src/f") + std::to_string(i), 1000 + i);
                     },
                     "rsync -a \"$OUT/src/\" copy/",
                     "",
                     "zz-sentinel",
                     {{"rsync-appears", A | R | SUB, "", appears}, {"rsync-add", A | SUB, "", adds}}});
  }
  std::vector<CExpect> unpacked{{"ADD", "pkg", ""}, {"ADD", "pkg/src", ""}};
  // Must name the same files as makePackage below: 0 is pkg/m0.c, 1 is pkg/src/m1.c. With the two
  // directories, which an empty filter lets through, that makes 32 rows, in whatever order the
  // archiver unpacks them.
  for (int i = 0; i < 30; ++i) unpacked.push_back({"ADD", (i % 3 ? "pkg/src/m" : "pkg/m") + std::to_string(i) + ".c", ""});
  auto makePackage = [](const std::string& out) {
    fs::create_directories(out + "/pkg/src");
    for (int i = 0; i < 30; ++i) Write(out + (i % 3 ? "/pkg/src/m" : "/pkg/m") + std::to_string(i) + ".c", 500 + i);
  };
  struct CArchiver {
    const char *name, *pack, *unpack;
  };
  // Packing happens outside, so only unpacking is seen. The setup lambda copies z because RunTable
  // calls it after this loop and its list are gone.
  for (const CArchiver& z : {CArchiver{"tar", "tar cf pkg.a pkg", "tar xf \"$OUT/pkg.a\""},
                             CArchiver{"unzip", "zip -qr pkg.a pkg", "unzip -q \"$OUT/pkg.a\""}})
    table.push_back({z.name,
                     [makePackage, z](const std::string&, const std::string& out) {
                       makePackage(out);
                       ASSERT_EQ(std::system(("cd '" + out + "' && " + z.pack + " && rm -r pkg").c_str()), 0);
                     },
                     z.unpack,
                     "",
                     "zz-sentinel",
                     {{z.name, A | SUB, "", unpacked}}});
  {
    // The *.c filter keeps the new directories and git's own files out of the expected rows.
    std::vector<CExpect> cloned;
    for (int i = 0; i < 8; ++i) cloned.push_back({"ADD", "clone/f" + std::to_string(i) + ".c", ""});
    table.push_back({"git",
                     [](const std::string&, const std::string& out) {
                       fs::create_directories(out + "/repo");
                       for (int i = 0; i < 8; ++i) Write(out + "/repo/f" + std::to_string(i) + ".c", 100 + i);
                       // The identity is given on the command line so that the commit does not
                       // depend on the machine's git configuration.
                       ASSERT_EQ(std::system(("cd '" + out +
                                              "/repo' && git init -q && git add . && git -c user.name=t "
                                              "-c user.email=t@t commit -qm one")
                                                 .c_str()),
                                 0);
                     },
                     "git clone -q \"$OUT/repo\" clone",
                     "",
                     "zz-sentinel.c",
                     {{"git", A | SUB, "*.c", cloned}}});
  }
  {
    // Files are spread evenly, 72 to a level: 0 is photos/p0.jpg, 1 photos/raw/p1.jpg, 2
    // photos/raw/2026/p2.jpg. The tree arrives by a single mv, yet each picture must give its own
    // ADD. The rule also has D, so a DELETE on the way out would show up as extra.
    std::vector<CExpect> photos;
    for (int i = 0; i < 216; ++i)
      photos.push_back({"ADD", "photos/" + std::string(i % 3 == 0 ? "" : i % 3 == 1 ? "raw/" : "raw/2026/") + "p" +
                                   std::to_string(i) + ".jpg",
                        ""});
    table.push_back({"move-in",
                     [](const std::string&, const std::string& out) {
                       fs::create_directories(out + "/photos/raw/2026");
                       for (int i = 0; i < 216; ++i)
                         Write(out + "/photos/" + (i % 3 == 0 ? "" : i % 3 == 1 ? "raw/" : "raw/2026/") + "p" +
                                   std::to_string(i) + ".jpg",
                               10);
                     },
                     "mv \"$OUT/photos\" photos",
                     "mv photos \"$OUT/back\"",  // moved out: nothing for its files
                     "zz-sentinel.jpg",
                     {{"move-in", A | D | SUB, "*.jpg", photos}}});
  }
  RunTable(std::move(table));
}

TEST(FolderWriters, TheLastFiringSeesTheWrittenFile) {
  // Per writer the same option sets; a new file's expected rows.
  auto sets = [](const std::string& writer, const std::string& name, bool isNew) {
    // These rows fit a file that existed before: writing to it must not fire ADD, so the two rules
    // without M expect nothing.
    std::vector<CRuleCase> rules{
        {writer + "-add", A, "", {}},
        {writer + "-add+modify", A | M, "", {{"MODIFY", name, "", true}}},
        {writer + "-add+unlocked", A | UNLOCKED, "", {}},
        {writer + "-modify", M, "", {{"MODIFY", name, "", true}}},
    };
    // For a new file the plain ADD may come while it is still being written, so its size is not
    // checked. With UNLOCKED the ADD itself must see the finished size.
    if (isNew) {
      rules[0].rows = {{"ADD", name, ""}};
      rules[1].rows.insert(rules[1].rows.begin(), {"ADD", name, ""});
      rules[2].rows = {{"ADD", name, "", true}};
    }
    return rules;
  };
  // Writes 50 pieces of 65536 bytes, 3276800 in all, with pauses that add up to at least a quarter
  // of a second. A command that runs midway sees a smaller size, and just one MODIFY is expected
  // for all the pieces.
  const std::string chunks =
      "python3 -c \"import sys, time\nf = open(sys.argv[1], \\\"wb\\\")\nfor i in range(50):\n"
      "    f.write(b\\\"x\\\" * 65536); f.flush(); time.sleep(0.005)\nf.close()\"";
  std::vector<CScenario> table;
  table.push_back({"chunks", {}, chunks + " new.bin", "", "zz-sentinel", sets("chunks", "new.bin", true)});
  table.push_back({"rewrite",
                   [](const std::string& d, const std::string&) { Write(d + "/old.bin", 3276800, 'o'); },
                   chunks + " old.bin",
                   "",
                   "zz-sentinel",
                   sets("rewrite", "old.bin", false)});
  table.push_back({"cp",
                   [](const std::string&, const std::string& out) { Write(out + "/big.bin", 20 * 1024 * 1024); },
                   "cp \"$OUT/big.bin\" big.bin",
                   "",
                   "zz-sentinel",
                   sets("cp", "big.bin", true)});
  table.push_back({"dd", {}, "dd if=/dev/zero of=dd.bin bs=1M count=8 conv=fsync status=none", "", "zz-sentinel",
                   sets("dd", "dd.bin", true)});
  // Appended every 100 ms for 3 s, then held open 2.5 s more without a write.
  table.push_back({"log",
                   {},
                   "python3 -c \"import time\nf = open(\\\"app.log\\\", \\\"a\\\")\nfor i in range(30):\n"
                   "    f.write(\\\"line %03d of the log\\\\n\\\" % i); f.flush(); time.sleep(0.1)\n"
                   "time.sleep(2.5)\nf.close()\" &",
                   "",
                   "zz-sentinel",
                   sets("log", "app.log", true)});
  {
    // rsync writes a temporary name and renames it: only Rename sees the
    // finished file under its own name.
    std::vector<CRuleCase> rules{
        {"rsync-add", A, "", {{"ADD", ".big.bin.*", ""}}},
        {"rsync-add+modify", A | M, "", {{"ADD", ".big.bin.*", ""}, {"MODIFY", ".big.bin.*", ""}}},
        {"rsync-add+unlocked", A | UNLOCKED, "", {{"ADD", ".big.bin.*", ""}}},
        {"rsync-modify", M, "", {{"MODIFY", ".big.bin.*", ""}}},
        {"rsync-add+rename", A | R, "", {{"ADD", ".big.bin.*", ""}, {"RENAME", ".big.bin.*", "big.bin", true}}},
    };
    // Rows with the temporary name are not marked final: the name is gone after the rename, and
    // Compare would get -1 for its size.
    table.push_back({"rsync",
                     [](const std::string&, const std::string& out) { Write(out + "/big.bin", 5 * 1024 * 1024); },
                     "rsync \"$OUT/big.bin\" big.bin",
                     "",
                     "zz-sentinel",
                     rules});
  }
  RunTable(std::move(table));
}
