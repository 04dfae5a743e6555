// The link label: what each style bit does, its colour in every state, the
// click and the space bar opening it once, the desktop opener (an
// xdg-open that records its calls), and a failed open reported with the
// error's text.
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QLineEdit>
#include <QTest>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/support/testfiles.h"
#include "tests/ui/uitest.h"
#include "ui/hyperlink.h"

namespace {

// A window of its own with the link and a line edit that can hold the focus instead. The opener is
// replaced by one that records addresses and returns `result`, so a click starts no program.
// Results above 32 count as opened, which makes the default of 42 a success.
struct CLinkFixture {
  explicit CLinkFixture(unsigned style = HLS_DEFAULT, const QString& text = QStringLiteral("Help me!")) {
    window.resize(300, 100);
    other = new QLineEdit(&window);
    other->move(10, 60);
    link = new CHyperLink(&window);
    link->setText(text);
    link->SetURL(QStringLiteral("https://example.org/doc#6.1"));
    link->SetLinkStyle(style);
    // The opener looks at `result` when it is called, so a test can still change it after
    // construction. It captures `this`, so a fixture has to stay where it was built.
    link->SetOpener([this](const QString& address) {
      opened << address;
      return result;
    });
    link->move(10, 10);
    window.show();
    window.activateWindow();
  }
  // Focus goes only to the active window, and each fixture has its own.
  CHyperLink* Active() {
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    // Parking the focus on the line edit makes the link start without it, so a later hasFocus() is
    // the work of the step under test.
    other->setFocus();
    return link;
  }
  // The events are sent straight to the link, so the result does not depend on where the real
  // pointer is. sendEvent handles them before it returns and takes no ownership, so they can live
  // on the stack.
  void Hover(bool over) {
    if (over) {
      QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
      QApplication::sendEvent(link, &e);
    } else {
      QEvent e(QEvent::Leave);
      QApplication::sendEvent(link, &e);
    }
  }
  QWidget window;
  QLineEdit* other;
  CHyperLink* link;
  QStringList opened;
  int result = 42;
};

TEST(HyperLink, EmptyAddressTakesTheTextAndEmptyTextTheAddress) {
  QWidget window;
  CHyperLink a(&window);
  a.setText(QStringLiteral("https://orvane.example/"));
  // Attach fills whichever of text and address is missing from the other, and the address also
  // becomes the tooltip.
  a.Attach();
  EXPECT_EQ(a.URL(), "https://orvane.example/");
  EXPECT_EQ(a.toolTip(), "https://orvane.example/");
  CHyperLink b(&window);
  b.SetURL(QStringLiteral("file:///x/manual.html#6.4"));
  b.Attach();
  EXPECT_EQ(b.text(), "file:///x/manual.html#6.4");
}

TEST(HyperLink, EachStyleBit) {
  {
    // Each block pairs a link that has a single bit set with one that has none, so a difference
    // can only come from that bit.
    CLinkFixture on(HLS_UNDERLINE), off(0);
    EXPECT_TRUE(on.link->font().underline());
    EXPECT_FALSE(off.link->font().underline());
  }
  {
    CLinkFixture fit(HLS_FIT_TEXT), loose(0);
    const QSize text = fit.link->fontMetrics().size(Qt::TextSingleLine, QStringLiteral("Help me!"));
    EXPECT_EQ(fit.link->size(), text);
    // Without the fit bit the label accepts a size far larger than its text and keeps it.
    loose.link->resize(200, 40);
    EXPECT_EQ(loose.link->size(), QSize(200, 40));
  }
  {
    // Opening on press: once, at the press. Otherwise once, at the release.
    CLinkFixture press(HLS_OPEN_ON_PRESS), release(0);
    QTest::mousePress(press.link, Qt::LeftButton);
    EXPECT_EQ(press.opened.size(), 1);
    // The release that follows must not open the address a second time.
    QTest::mouseRelease(press.link, Qt::LeftButton);
    EXPECT_EQ(press.opened.size(), 1);
    QTest::mousePress(release.link, Qt::LeftButton);
    EXPECT_EQ(release.opened.size(), 0);
    QTest::mouseRelease(release.link, Qt::LeftButton);
    EXPECT_EQ(release.opened, QStringList{"https://example.org/doc#6.1"});
  }
  {
    CLinkFixture focus(HLS_FOCUS_ON_CLICK), nofocus(0);
    // Active() runs right before each click, because the two fixtures have separate windows and
    // only one of them is active at a time.
    QTest::mouseClick(focus.Active(), Qt::LeftButton);
    EXPECT_TRUE(focus.link->hasFocus());
    QTest::mouseClick(nofocus.Active(), Qt::LeftButton);
    EXPECT_FALSE(nofocus.link->hasFocus());
  }
  {
    CLinkFixture hand(0), plain(HLS_NO_HAND_CURSOR);
    EXPECT_EQ(hand.link->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_EQ(plain.link->cursor().shape(), Qt::ArrowCursor);
  }
  {
    CLinkFixture active(0), never(HLS_NO_ACTIVE_COLOUR);
    // With style 0 a click would not take the focus, so it is set directly. The active colour thus
    // depends on having the focus, not on having been clicked.
    active.Active()->setFocus();
    EXPECT_TRUE(active.link->hasFocus());
    EXPECT_EQ(active.link->CurrentColour(), CHyperLink::kActiveColour);
    never.Active()->setFocus();
    EXPECT_TRUE(never.link->hasFocus());
    // It falls back to the unvisited colour, since nothing has been opened here.
    EXPECT_EQ(never.link->CurrentColour(), CHyperLink::kLinkColour);
  }
}

TEST(HyperLink, ColourByState) {
  CLinkFixture plain(HLS_DEFAULT), hover(HLS_DEFAULT | HLS_HOVER_COLOUR);
  // Spelled out as numbers instead of taken from the class, so a changed constant there is
  // noticed.
  const QColor blue(0, 0, 255), teal(0, 128, 128), purple(128, 0, 128), red(255, 0, 0);
  EXPECT_EQ(plain.link->CurrentColour(), blue);
  EXPECT_EQ(plain.link->palette().color(QPalette::WindowText), blue);
  // Clicking takes the focus (style 0x10): active until the focus goes.
  QTest::mouseClick(plain.Active(), Qt::LeftButton);
  EXPECT_TRUE(plain.link->IsVisited());
  // The link is already visited at this point, so having the focus outranks having been visited.
  // Purple appears once the focus is gone.
  EXPECT_EQ(plain.link->CurrentColour(), teal);
  plain.link->clearFocus();
  EXPECT_EQ(plain.link->CurrentColour(), purple);
  EXPECT_EQ(plain.link->palette().color(QPalette::WindowText), purple);
  plain.Hover(true);
  EXPECT_EQ(plain.link->CurrentColour(), purple);  // no hover colour without 0x02

  QTest::mouseClick(hover.Active(), Qt::LeftButton);
  EXPECT_EQ(hover.link->CurrentColour(), teal);
  // Focus is dropped first to leave visited and hovered as the only states in play: hover wins,
  // and purple returns when the pointer leaves.
  hover.link->clearFocus();
  hover.Hover(true);
  EXPECT_EQ(hover.link->CurrentColour(), red);
  hover.Hover(false);
  EXPECT_EQ(hover.link->CurrentColour(), purple);
}

TEST(HyperLink, SpaceBarOpens) {
  CLinkFixture f;
  f.Active()->setFocus();
  // Another key goes first, to show that a focused link does not open on just any key press.
  QTest::keyClick(f.link, Qt::Key_A);
  EXPECT_TRUE(f.opened.isEmpty());
  QTest::keyClick(f.link, Qt::Key_Space);
  EXPECT_EQ(f.opened.size(), 1);
}

TEST(HyperLink, AFailedOpenIsReportedAndLeavesTheLinkUnvisited) {
  CLinkFixture f;
  // Not above 32, so it counts as a failure, and the number selects the message about a missing
  // application.
  f.result = 31;
  CBoxAnswerer answerer;
  QTest::mouseClick(f.link, Qt::LeftButton);
  ASSERT_EQ(answerer.SeenBoxes().size(), 1u);
  EXPECT_EQ(answerer.SeenBoxes()[0].title, "Orvane");
  EXPECT_EQ(answerer.SeenBoxes()[0].text,
            "Can't open link:\n\nThere is no application associated\nwith the given filename extension.");
  // Only a successful open marks the link as visited, so after a failure it keeps its unvisited
  // colour.
  EXPECT_FALSE(f.link->IsVisited());
}

TEST(HyperLink, ErrorTexts) {
  struct Case {
    int code;
    const char* text;
  };
  // Codes without a text of their own, here 33 and -4, get the general message with the number in
  // it. The blank at the end of the sharing message is part of the expected text.
  for (const Case& c : {Case{0, "The operating system is out\nof memory or resources."},
                        Case{2, "The specified file was not found."}, Case{26, "A sharing violation occurred. "},
                        Case{32, "The specified dynamic-link library was not found."},
                        Case{33, "Unknown Error (33) occurred."}, Case{-4, "Unknown Error (-4) occurred."}})
    EXPECT_EQ(LinkErrorText(c.code), QString::fromLatin1(c.text)) << c.code;
}

// The desktop opener: QDesktopServices where the platform opens addresses
// (offscreen does not), else the program registered for HTML documents,
// found through xdg-mime and its desktop entry, with the address in place
// of its "%u". Without any of them the open fails and says so.
TEST(HyperLink, DesktopOpenerAndItsFallback) {
  CUiCore tree;
  const std::string bin = tree.Root() + "/bin", apps = tree.Root() + "/share/applications";
  mkdir(bin.c_str(), 0755);
  std::system(("mkdir -p '" + apps + "'").c_str());
  const std::string calls = tree.Root() + "/calls";
  // The execute bit is needed because the programs are looked up through PATH and run as commands.
  auto script = [&](const std::string& name, const std::string& body) {
    WriteFileBytes(bin + "/" + name, "#!/bin/sh\n" + body);
    chmod((bin + "/" + name).c_str(), 0755);
  };
  // Answers whatever it is asked with the same desktop entry, which makes `recorder` the
  // registered program.
  script("xdg-mime", "echo recorder.desktop\n");
  script("xdg-open", "echo xdg-open \"$@\" >> '" + calls + "'\n");
  script("recorder", "echo recorder \"$@\" >> '" + calls + "'\n");
  // Only "%u" is replaced and the option before it stays, so the recorded call reads "recorder
  // --new-window" followed by the address.
  WriteFileBytes(apps + "/recorder.desktop",
                 "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + bin + "/recorder --new-window %u\n");
  const std::string oldPath = std::getenv("PATH");
  // The scripts' directory goes in front, so they are found before installed programs of the same
  // name while the shell's usual tools stay reachable.
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  setenv("XDG_DATA_HOME", (tree.Root() + "/share").c_str(), 1);
  EXPECT_GT(OpenWithDesktop(QStringLiteral("https://example.org/manual.html#6.2")), 32);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The started program runs on its own, and the open may return before it has written anything.
  // The log is therefore polled for up to 10 s, with Qt's events kept running.
  while (ReadFileBytes(calls).empty() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string expected = QGuiApplication::platformName() == "offscreen"
                                   ? "recorder --new-window https://example.org/manual.html#6.2\n"
                                   : "xdg-open https://example.org/manual.html#6.2\n";
  EXPECT_EQ(ReadFileBytes(calls), expected);

  // PATH now names a directory that was not created, so neither xdg-open nor xdg-mime can be
  // found. The desktop entry still exists, but nothing is left to name it.
  setenv("PATH", (tree.Root() + "/nothing").c_str(), 1);
  CLinkFixture f;
  f.link->SetOpener(OpenWithDesktop);
  CBoxAnswerer answerer;
  QTest::mouseClick(f.link, Qt::LeftButton);
  // Restored before the checks: a failing ASSERT leaves the test at once, and later tests in this
  // process would inherit the broken PATH.
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("XDG_DATA_HOME");
  ASSERT_EQ(answerer.SeenBoxes().size(), 1u);
  EXPECT_EQ(answerer.SeenBoxes()[0].text,
            "Can't open link:\n\nThere is no application associated\nwith the given filename extension.");
  EXPECT_FALSE(f.link->IsVisited());
}

}  // namespace
