// Local pages reach the browser whole, through the desktop's real opener:
// xdg-open with a browser registered for HTML (headless Chromium, which
// writes the page it ends on). The wizard of "-nf" gets its query, and so
// titles itself with the process id that start-up looks for; a "Help me!"
// link to the manual keeps its anchor.
#include <gtest/gtest.h>

#include <QApplication>
#include <QUrl>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/orvaneprocess.h"
#include "tests/support/testfiles.h"
#include "ui/hyperlink.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Title(const std::string& dom) {
  const size_t begin = dom.find("<title>"), end = dom.find("</title>");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return {};
  return dom.substr(begin + 7, end - begin - 7);
}

// A browser the desktop knows for HTML: xdg-mime's default in the user's
// mimeapps.list, a desktop entry in the user's data folder.
void RegisterBrowser(const std::string& root, const std::string& dom) {
  fs::create_directories(root + "/bin");
  fs::create_directories(root + "/data/applications");
  fs::create_directories(root + "/config");
  const std::string browser = root + "/bin/dom-browser";
  WriteFileBytes(browser, "#!/bin/sh\nchromium --headless --no-sandbox --disable-gpu --user-data-dir='" + root +
                              "/chromium' --dump-dom \"$1\" > '" + dom + ".part' 2>/dev/null && mv '" + dom +
                              ".part' '" + dom + "'\n");
  chmod(browser.c_str(), 0755);
  WriteFileBytes(root + "/data/applications/dom-browser.desktop",
                 "[Desktop Entry]\nType=Application\nName=DOM browser\nExec=" + browser +
                     " %u\nMimeType=text/html;\n");
  WriteFileBytes(root + "/config/mimeapps.list", "[Default Applications]\ntext/html=dom-browser.desktop\n");
}

class LocalPages : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under tests/support/run-desktop";
    ASSERT_EQ(std::system("command -v chromium >/dev/null && command -v xdg-open >/dev/null"), 0)
        << "chromium or xdg-open is missing (scripts/bootstrap)";
    dom = tree.Root() + "/dom.html";
    RegisterBrowser(tree.Root(), dom);
  }
  COrvaneTree tree;
  std::string dom;
};

TEST_F(LocalPages, TheWizardGetsItsQueryAndTitlesItselfWithThePid) {
  tree.KeepDisplay(true);
  const pid_t pid = tree.Start({"-nf"}, {"XDG_DATA_HOME=" + tree.Root() + "/data"});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dom); }, 60s)) << "the browser was not started";
  EXPECT_EQ(Title(ReadFileBytes(dom)), "Kelmora Orvane Script wizard " + std::to_string(pid)) << ReadFileBytes(dom);
  ASSERT_TRUE(tree.WaitForLog("Initiation done. Waiting for events.", 20s, 1, pid));
  EXPECT_FALSE(fs::is_empty(tree.SocketDir()));
  ASSERT_EQ(tree.RunToEnd({"-closeall"}), 0);
  ASSERT_TRUE(tree.WaitExit(pid, 10s));
  // The instance took its redirect page with it.
  for (const auto& e : fs::directory_iterator(tree.SocketDir()))
    EXPECT_EQ(e.path().filename().string().rfind("page-", 0), std::string::npos) << e.path();
}

TEST_F(LocalPages, AHelpLinkKeepsItsAnchor) {
  // A manual that shows which anchor it was opened at.
  const std::string manual = tree.Root() + "/manual.html";
  WriteFileBytes(manual, "<!DOCTYPE html><html><head><title>?</title></head><body><script>"
                         "document.title = 'opened at ' + location.hash;</script></body></html>\n");
  for (const std::string& e : tree.Environment()) {
    const size_t eq = e.find('=');
    setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  setenv("XDG_DATA_HOME", (tree.Root() + "/data").c_str(), 1);
  int argc = 1;
  char arg0[] = "localpages_e2e_test";
  char* argv[] = {arg0, nullptr};
  QApplication app(argc, argv);
  const QString address = QUrl::fromLocalFile(QString::fromStdString(manual)).toString() + QStringLiteral("#6.4");
  EXPECT_GT(OpenWithDesktop(address), 32);
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(dom); }, 60s)) << "the browser was not started";
  EXPECT_EQ(Title(ReadFileBytes(dom)), "opened at #6.4") << ReadFileBytes(dom);
}

}  // namespace
