// Comparing folder snapshots: the records and what reaches the handler, on
// made-up listings (the existence test is the test's own), and a scan of a
// real directory.
#include "folders/foldersnapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "engine/triggerrule.h"
#include "folders/dirwatcher.h"
#include "tests/folders/tempdir.h"

namespace {

// Turns each callback into one line of text, so a test can check the events and their order in a
// single comparison. A rename keeps its arguments as received: FileRenamed("/d/z", "/d/b") becomes
// "REN /d/z /d/b".
class CRecorder : public CChangeHandler {
 public:
  void FileAdded(const std::string& p) override { events.push_back("ADD " + p); }
  void FileRemoved(const std::string& p) override { events.push_back("DEL " + p); }
  void FileRenamed(const std::string& a, const std::string& b) override { events.push_back("REN " + a + " " + b); }
  void FileModified(const std::string& p) override { events.push_back("MOD " + p); }
  std::vector<std::string> events;
};

// The paths that count as existing. It is global and keeps its value between tests, so a test
// whose result depends on it must set it before comparing.
std::set<std::string> g_present;
// Handed to CompareSnapshots as the existence test, so the made-up /d paths are not looked up on
// disk.
bool Present(const CSnapshotEntry& e) { return g_present.count(e.path) > 0; }

// Creation time and attributes are fixed, so two entries differ only in what the caller passes.
// Entries with different names but equal size and times therefore look like one renamed file. The
// path is always directly under /d.
CSnapshotEntry File(const std::string& name, uint32_t size, int64_t write, int64_t access = 0) {
  CSnapshotEntry e;
  e.name = name;
  e.path = "/d/" + name;
  e.size = size;
  e.creationTime = 1;
  e.writeTime = write;
  e.accessTime = access;
  e.attributes = 0x20;
  return e;
}

// For lists built step by step. The entries are moved in together with their child snapshots, not
// copied.
CFolderSnapshot Snap(std::vector<CSnapshotEntry> entries) {
  CFolderSnapshot s;
  s.entries = std::move(entries);
  return s;
}

// Forwards each entry into the vector, where a braced list would have to copy them. Snap() gives
// an empty snapshot. An rvalue vector still goes to the overload above, because a non-template
// wins when both match equally well.
template <typename... E>
CFolderSnapshot Snap(E&&... entries) {
  CFolderSnapshot s;
  (s.entries.push_back(std::forward<E>(entries)), ...);
  return s;
}

// OPT_FOLDER_SUBTREE and OPT_FOLDER_EXCLUDE are left out, as they change what is looked at; tests
// add them where needed.
constexpr int kAllOps = OPT_FOLDER_ADD | OPT_FOLDER_DELETE | OPT_FOLDER_RENAME | OPT_FOLDER_MODIFY |
                        OPT_FOLDER_METADATA;

class SnapshotTest : public ::testing::Test {
 protected:
  // Compares a as the older listing with b as the newer. Option and filter are written into the
  // rule on each call, so nothing from an earlier call carries over in them. The filter belongs in
  // m_strField[1], and the empty default lets every name through.
  std::vector<std::string> Compare(const CFolderSnapshot& a, const CFolderSnapshot& b, int option = kAllOps,
                                   const std::string& filter = "") {
    rule.m_nOption = option;
    rule.m_strField[1] = filter;
    CRecorder r;
    CompareSnapshots(a, b, rule, r, Present);
    return r.events;
  }
  CTriggerRule rule;
};

// The write time of a goes from 1 to 5, b is only in the old listing, c is unchanged and gives no
// event, and d is only in the new one. The events follow the order of the names.
TEST_F(SnapshotTest, AdditionsRemovalsAndModifications) {
  g_present = {"/d/a", "/d/c"};
  const auto events = Compare(Snap(File("a", 1, 1), File("b", 2, 2), File("c", 3, 3)),
                              Snap(File("a", 1, 5), File("c", 3, 3), File("d", 9, 9)));
  EXPECT_EQ(events, (std::vector<std::string>{"MOD /d/a", "DEL /d/b", "ADD /d/d"}));
}

// Both b and z have size 7 and write time 4, so they pair up across the unchanged m, which gives
// no event. With write times 4 and 5 the pair breaks up.
TEST_F(SnapshotTest, AVanishedAndAnAppearedFileWithTheSameTimesAreOneRename) {
  g_present = {"/d/m"};
  const auto events = Compare(Snap(File("b", 7, 4), File("m", 1, 1)), Snap(File("m", 1, 1), File("z", 7, 4)));
  // Polled renames: the new path first.
  EXPECT_EQ(events, (std::vector<std::string>{"REN /d/z /d/b"}));
  // Different write times: a removal and an addition.
  EXPECT_EQ(Compare(Snap(File("b", 7, 4)), Snap(File("z", 7, 5))),
            (std::vector<std::string>{"DEL /d/b", "ADD /d/z"}));
}

// Names are case-sensitive here: two names that differ only in case are two
// files, and a change of case alone is a rename.
TEST_F(SnapshotTest, NamesThatDifferOnlyInCaseAreDifferentFiles) {
  struct Case {
    const char* what;
    std::set<std::string> present;
    CFolderSnapshot before, after;
    std::vector<std::string> events;
  };
  // Entries stand in byte order, capitals first, the order in which ScanFolder lists them. Keep to
  // it in new cases.
  Case cases[] = {
      {"a second case appears", {"/d/Report.txt", "/d/report.txt"}, Snap(File("report.txt", 1, 1)),
       Snap(File("Report.txt", 2, 2), File("report.txt", 1, 1)), {"ADD /d/Report.txt"}},
      {"the upper case goes", {"/d/report.txt"}, Snap(File("Report.txt", 2, 2), File("report.txt", 1, 1)),
       Snap(File("report.txt", 1, 1)), {"DEL /d/Report.txt"}},
      {"the lower case goes", {"/d/Report.txt"}, Snap(File("Report.txt", 2, 2), File("report.txt", 1, 1)),
       Snap(File("Report.txt", 2, 2)), {"DEL /d/report.txt"}},
      {"one of them changes", {"/d/Report.txt", "/d/report.txt"},
       Snap(File("Report.txt", 2, 2), File("report.txt", 1, 1)),
       Snap(File("Report.txt", 2, 2), File("report.txt", 1, 7)), {"MOD /d/report.txt"}},
      {"case alone changes", {"/d/REPORT.txt"}, Snap(File("report.txt", 1, 1)), Snap(File("REPORT.txt", 1, 1)),
       {"REN /d/REPORT.txt /d/report.txt"}},
  };
  for (const Case& c : cases) {
    // Must come before Compare, which asks Present about the paths of this case.
    g_present = c.present;
    EXPECT_EQ(Compare(c.before, c.after), c.events) << c.what;
  }
}

// Only the access time moves, from 10 to 20. With both bits set that is one modification; without
// the metadata bit it is nothing.
TEST_F(SnapshotTest, AccessTimeAloneIsMetadataThatNeedsModifyToo) {
  g_present = {"/d/a"};
  const auto a = Snap(File("a", 1, 1, 10));
  const auto b = Snap(File("a", 1, 1, 20));
  EXPECT_EQ(Compare(a, b, OPT_FOLDER_METADATA | OPT_FOLDER_MODIFY), (std::vector<std::string>{"MOD /d/a"}));
  // The handler passes it on as a modification; the rule's bit decides in
  // the handler, so here only the record's own bit counts.
  EXPECT_TRUE(Compare(a, b, OPT_FOLDER_MODIFY).empty());
}

TEST_F(SnapshotTest, AttributeChangeIsAModification) {
  g_present = {"/d/a"};
  auto changed = File("a", 1, 1);
  // The attributes go from 0x20 to 0x21 while size and times stay equal, so the attributes alone
  // must cause the event.
  changed.attributes |= 0x01;
  EXPECT_EQ(Compare(Snap(File("a", 1, 1)), Snap(std::move(changed))), (std::vector<std::string>{"MOD /d/a"}));
}

// The old name a.txt passes "*.txt" and the new name b.doc does not, yet the rename is reported.
// When neither name passes, nothing is.
TEST_F(SnapshotTest, FilterTestsARenamesOldNameToo) {
  g_present = {};
  EXPECT_EQ(Compare(Snap(File("a.txt", 1, 1)), Snap(File("b.doc", 1, 1)), kAllOps, "*.txt"),
            (std::vector<std::string>{"REN /d/b.doc /d/a.txt"}));
  EXPECT_TRUE(Compare(Snap(File("a.doc", 1, 1)), Snap(File("b.doc", 1, 1)), kAllOps, "*.txt").empty());
  // The blank before "*.ini" does no harm in this comparison, unlike in the watcher's pattern
  // list, where it is part of the pattern.
  EXPECT_EQ(Compare(Snap(), Snap(File("x.ini", 1, 1)), kAllOps, "*.txt; *.ini"),
            (std::vector<std::string>{"ADD /d/x.ini"}));
  rule.m_nOption = kAllOps | OPT_FOLDER_EXCLUDE;
  // With the exclude bit, a name that matches the filter is dropped. "*.TMP" also covers x.tmp, as
  // case is ignored.
  EXPECT_TRUE(Compare(Snap(), Snap(File("x.tmp", 1, 1)), kAllOps | OPT_FOLDER_EXCLUDE, "*.TMP").empty());
}

// The new file inside sub comes first, even before a, which sorts ahead of sub. The events of the
// level itself then follow in name order.
TEST_F(SnapshotTest, ChildrenAreReportedBeforeTheirLevel) {
  g_present = {"/d/sub", "/d/a"};
  auto dirOld = File("sub", 0, 1);
  dirOld.isDir = true;
  dirOld.child = std::make_unique<CFolderSnapshot>();
  auto dirNew = File("sub", 0, 2);
  dirNew.isDir = true;
  dirNew.child = std::make_unique<CFolderSnapshot>();
  CSnapshotEntry inner = File("in", 1, 1);
  // File() places every entry directly under /d, so a nested entry needs its path set by hand; the
  // events show the path, not the name.
  inner.path = "/d/sub/in";
  dirNew.child->entries.push_back(std::move(inner));
  std::vector<CSnapshotEntry> o, n;
  o.push_back(File("a", 1, 1));
  o.push_back(std::move(dirOld));
  n.push_back(File("a", 1, 2));
  n.push_back(std::move(dirNew));
  EXPECT_EQ(Compare(Snap(std::move(o)), Snap(std::move(n)), kAllOps | OPT_FOLDER_SUBTREE),
            (std::vector<std::string>{"ADD /d/sub/in", "MOD /d/a", "MOD /d/sub"}));
}

TEST(SnapshotScan, ListsInByteOrderWithChildrenAndAttributes) {
  CTempDir tmp;
  CTempDir::Write(tmp / "b");
  CTempDir::Write(tmp / "B");
  CTempDir::Write(tmp / ".hidden");
  CTempDir::MakeDirs(tmp / "a/inner");
  chmod((tmp / "b").c_str(), 0444);
  auto snap = ScanFolder(tmp.Path(), true);
  ASSERT_TRUE(snap);
  std::vector<std::string> names;
  for (const auto& e : snap->entries) names.push_back(e.name);
  // Byte order puts the dot (0x2E) before "B" (0x42), then "a" (0x61) and "b" (0x62). The indexes
  // used below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "B", "a", "b"}));
  // Index 0 is .hidden, and index 3 is b, which has mode 0444. Masking checks a single bit and
  // leaves the others open.
  EXPECT_EQ(snap->entries[0].attributes & 0x02, 0x02u);
  EXPECT_EQ(snap->entries[3].attributes & 0x01, 0x01u);
  ASSERT_TRUE(snap->entries[2].child);
  EXPECT_EQ(snap->entries[2].child->entries[0].path, tmp / "a/inner");
  // A folder that cannot be found gives a result that tests false, which keeps it apart from an
  // empty folder.
  EXPECT_FALSE(ScanFolder(tmp / "missing", false));
  // Adding a whole subfolder reports only the subfolder.
  auto before = ScanFolder(tmp.Path(), true);
  CTempDir::MakeDirs(tmp / "new/deep");
  CTempDir::Write(tmp / "new/deep/f");
  auto after = ScanFolder(tmp.Path(), true);
  CTriggerRule rule;
  rule.m_nOption = kAllOps | OPT_FOLDER_SUBTREE;
  CRecorder r;
  // The existence test is left to its default here, since these paths are real.
  CompareSnapshots(*before, *after, rule, r);
  EXPECT_EQ(r.events, (std::vector<std::string>{"ADD " + tmp / "new"}));
}

}  // namespace
