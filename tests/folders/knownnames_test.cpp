// CKnownNames against a plain map under a long run of made-up changes (the
// table's probing, backward-shift erasure, moves of the last entry and
// compaction of its name buffer), and its comparison with a rescan.
#include "folders/knownnames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Gives each n a name of its own, so numbers and names map one to one. Every non-empty name ends
// in the digits of n: 9 % 7 is 2, so 9 yields 309 x's and then a 9, while 3 alone yields the empty
// string.
std::string NameFor(unsigned n) {
  // Short names, one empty, long ones past the length byte, and names that
  // differ only at the end.
  switch (n % 7) {
    case 0: return "f" + std::to_string(n);
    case 1: return "report-" + std::to_string(n) + ".txt";
    case 2: return std::string(300 + n % 50, 'x') + std::to_string(n);
    case 3: return n == 3 ? "" : "d" + std::to_string(n);
    default: return "same-prefix-" + std::to_string(n);
  }
}

// Walks the whole range of names rather than the model's keys, so an entry the table should have
// lost is caught as well as one it should have kept. A failing ASSERT leaves only this function;
// the caller carries on.
void ExpectSame(const CKnownNames& known, const std::map<std::string, CKnownName>& model, unsigned names) {
  ASSERT_EQ(known.Size(), model.size());
  for (unsigned n = 0; n < names; ++n) {
    const std::string name = NameFor(n);
    const CKnownName* got = known.Find(name);
    auto it = model.find(name);
    // Past this line a non-null got means that the iterator points into the model, which makes the
    // reads through it below valid.
    ASSERT_EQ(got != nullptr, it != model.end()) << "name " << n;
    if (!got) continue;
    EXPECT_EQ(got->stamp, it->second.stamp) << "name " << n;
    EXPECT_EQ(got->isDir, it->second.isDir) << "name " << n;
    EXPECT_EQ(got->reported, it->second.reported) << "name " << n;
  }
}

TEST(KnownNames, AgreesWithAMapThroughGrowthErasureAndShrinking) {
  // The fixed seed gives the same sequence on every run, so a failure can be replayed.
  std::mt19937 random(35);
  CKnownNames known;
  std::map<std::string, CKnownName> model;
  constexpr unsigned kNames = 3000;
  // Waves: fill up, thin out to a few (the table shrinks, the buffer is
  // compacted), fill again; then empty entirely.
  for (int wave = 0; wave < 6; ++wave) {
    const bool filling = wave % 2 == 0;
    for (int i = 0; i < 20000; ++i) {
      const std::string name = NameFor(random() % kNames);
      // A filling wave sets in 3 of 4 draws, a thinning wave in 1 of 8. With 20000 draws over 3000
      // names nearly every name is touched, so its last draw decides: about 2250 names remain
      // after filling, about 375 after thinning.
      if (filling ? random() % 4 != 0 : random() % 8 == 0) {
        const CKnownName v{random(), random() % 2 == 0, random() % 3 == 0};
        known.Set(name, v.stamp, v.isDir, v.reported);
        model[name] = v;
      } else {
        EXPECT_EQ(known.Erase(name), model.erase(name) > 0) << name;
      }
    }
    ExpectSame(known, model, kNames);
    std::vector<std::string> dirs = known.Directories(), want;
    for (const auto& [name, v] : model)
      if (v.isDir) want.push_back(name);
    // The order of Directories() is not relied on; want is already sorted, as it comes from a
    // std::map.
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, want);
  }
  for (const auto& [name, v] : std::map<std::string, CKnownName>(model)) EXPECT_TRUE(known.Erase(name));
  EXPECT_EQ(known.Size(), 0u);
  EXPECT_EQ(known.MemoryBytes(), sizeof(CKnownNames)) << "an emptied directory holds nothing";
  EXPECT_EQ(known.Find("f0"), nullptr);
}

TEST(KnownNames, ResyncReportsWhatDiffersAndTakesTheListing) {
  struct CCase {
    const char* what;
    std::vector<CDirStamp> before, now;
    std::vector<std::string> added, removed, modified;
  };
  // A changed stamp counts as a modification for a file but not for a directory, and a name that
  // changes kind counts as both removed and added.
  const std::vector<CCase> cases = {
      {"unchanged", {{"a", false, 1}, {"d", true, 2}}, {{"a", false, 1}, {"d", true, 2}}, {}, {}, {}},
      {"added and removed", {{"a", false, 1}}, {{"b", false, 1}}, {"b"}, {"a"}, {}},
      {"file stamp moved", {{"a", false, 1}}, {{"a", false, 9}}, {}, {}, {"a"}},
      {"directory stamp moved", {{"d", true, 1}}, {{"d", true, 9}}, {}, {}, {}},
      {"file became directory", {{"x", false, 1}}, {{"x", true, 1}}, {"x"}, {"x"}, {}},
      {"all gone", {{"a", false, 1}, {"b", false, 2}}, {}, {}, {"a", "b"}, {}},
  };
  for (const CCase& c : cases) {
    CKnownNames known;
    // Entries start as not reported, so the last check below shows that Resync sets the flag even
    // where nothing else changed.
    for (const CDirStamp& n : c.before) known.Set(n.name, n.stamp, n.isDir, false);
    const CNameDiff diff = known.Resync(c.now);
    std::vector<std::string> added, removed, modified;
    for (const CDirStamp& n : diff.added) added.push_back(n.name);
    for (const auto& [name, isDir] : diff.removed) removed.push_back(name);
    for (const CDirStamp& n : diff.modified) modified.push_back(n.name);
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(added, c.added) << c.what;
    EXPECT_EQ(removed, c.removed) << c.what;
    EXPECT_EQ(modified, c.modified) << c.what;
    ASSERT_EQ(known.Size(), c.now.size()) << c.what;
    for (const CDirStamp& n : c.now) {
      const CKnownName* got = known.Find(n.name);
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(got->stamp, n.stamp) << c.what;
      EXPECT_TRUE(got->reported) << c.what;
    }
  }
}

}  // namespace
