// Redirect pages for local addresses: which addresses need one, where it is
// written (the private runtime folder, owner only), that it leads to the
// whole address, that nothing in an address can break out of the page, and
// that an instance removes the pages it wrote.
#include "platform/localpage.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LocalPage : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-localpage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    m_root = tmpl;
    setenv("XDG_RUNTIME_DIR", m_root.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(m_root); }
  std::string m_root;
};

struct CAddressCase {
  const char* address;
  bool redirected;
};

TEST_F(LocalPage, FileAddressesWithAnAnchorOrQueryGoThroughARedirect) {
  for (const CAddressCase& c : {CAddressCase{"file:///opt/orvane/manual.html#6.4", true},
                                CAddressCase{"file:///opt/orvane/wizard.html?-nf%201234", true},
                                CAddressCase{"FILE:///opt/orvane/manual.html#6.1", true},
                                CAddressCase{"file:///opt/orvane/manual.html", false},
                                CAddressCase{"https://example.org/manual.html#6.4", false},
                                CAddressCase{"/opt/orvane/manual.html", false}}) {
    SCOPED_TRACE(c.address);
    const std::string got = OpenableAddress(c.address);
    if (!c.redirected) {
      EXPECT_EQ(got, c.address);
      continue;
    }
    EXPECT_EQ(fs::path(got).parent_path(), m_root + "/Orvane");
    struct stat st {};
    ASSERT_EQ(stat(got.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(Read(got), RedirectPageText(c.address));
    EXPECT_NE(Read(got).find(std::string("url=") + c.address + "\""), std::string::npos) << Read(got);
    EXPECT_NE(Read(got).find(std::string("location.replace(\"") + c.address + "\")"), std::string::npos);
    EXPECT_EQ(OpenableAddress(c.address), got) << "one page per address";
  }
  // A runtime folder that is not ours: no page, and the caller opens the
  // address as it is.
  ASSERT_EQ(chmod((m_root + "/Orvane").c_str(), 0777), 0);
  EXPECT_EQ(OpenableAddress("file:///opt/orvane/manual.html#6.4"), "");
  ASSERT_EQ(chmod((m_root + "/Orvane").c_str(), 0700), 0);

  RemoveRedirectPages();
  EXPECT_TRUE(fs::is_empty(m_root + "/Orvane"));
}

TEST_F(LocalPage, NothingInTheAddressLeavesItsPlace) {
  const std::string page = RedirectPageText("file:///a \"b\" 'c' <d>\n\\e&f\x01\xff.html?x=1&y=2#6.4");
  const std::string url = "file:///a%20%22b%22%20%27c%27%20%3Cd%3E%0A%5Ce&f%01%FF.html?x=1&y=2#6.4";
  EXPECT_NE(page.find("location.replace(\"" + url + "\")"), std::string::npos) << page;
  std::string attribute = url;
  for (size_t at; (at = attribute.find("&f")) != std::string::npos;) attribute.replace(at, 1, "&amp;");
  for (size_t at; (at = attribute.find("&y")) != std::string::npos;) attribute.replace(at, 1, "&amp;");
  EXPECT_NE(page.find("url=" + attribute + "\""), std::string::npos) << page;
  for (const char* raw : {"\"b\"", "'c'", "<d>", "\\e", "\n\\"}) EXPECT_EQ(page.find(raw), std::string::npos) << raw;
}

}  // namespace
