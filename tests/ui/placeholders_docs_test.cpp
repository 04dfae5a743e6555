// Every placeholder that the documentation names (the README, the manual,
// the man pages, and the rules that the manual's pictures are made from) is
// one that some kind replaces: a name the engine does not know reaches the
// command as it is written, so a reader copying it gets a rule that
// silently passes "%FILE%" through.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "folders/foldermgr.h"
#include "platform/textconv.h"
#include "tests/support/testfiles.h"
#include "wmi/eventlogmgr.h"
#include "wmi/processmgr.h"
#include "wmi/servicemgr.h"
#include "wmi/usbdevicemgr.h"
#include "wmi/wlanmgr.h"

namespace {

std::set<std::string> KnownPlaceholders() {
  std::set<std::string> known;
  auto add = [&](const auto& table) {
    for (const CPlaceholderRow& row : table.rows) known.insert(WideToUtf8(row.placeholder));
  };
  add(CWLANMgr::kTable);
  add(CProcessMgr::kTable);
  add(CUsbDeviceMgr::kTable);
  add(CEventLogMgr::kTable);
  add(CServiceMgr::kTable);
  add(CFolderMgr::kTable);
  return known;
}

TEST(PlaceholdersInTheDocs, EveryOneNamedIsInAKindsTable) {
  const std::set<std::string> known = KnownPlaceholders();
  ASSERT_TRUE(known.count("%FILE1%"));
  const std::regex token("%[A-Za-z][A-Za-z0-9]*%");
  for (const char* file : {"README.md", "docs/manual.html", "man/Orvane.1.in", "man/OrvaneSvc.8.in",
                           "man/AcctRights.8.in", "tests/ui/screenshots_test.cpp"}) {
    const std::string text = ReadFileBytes(std::string(ORVANE_SOURCE_DIR "/") + file);
    ASSERT_FALSE(text.empty()) << file;
    size_t named = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), token); it != std::sregex_iterator(); ++it) {
      ++named;
      EXPECT_TRUE(known.count(it->str())) << file << " names " << it->str() << ", which no kind replaces";
    }
    if (std::string(file) != "man/AcctRights.8.in" && std::string(file) != "man/OrvaneSvc.8.in")
      EXPECT_GT(named, 0u) << file;
  }
}

}  // namespace
