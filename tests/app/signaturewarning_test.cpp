// The unsigned-settings warning: its text in both forms, with the files it is
// about and the way to sign them by hand, and the message box (offscreen):
// caption, icon, buttons, Yes as the default (Enter never quits), the answers.
#include "app/signaturewarning.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <string>
#include <vector>

namespace {

// Compares the text from SignatureWarningText, character for character, with a copy put together
// from the pieces below, then drives the real box of AskToReviewSettings. That call blocks until
// the box is answered, so a timer inspects and answers it from inside the box's own event loop.
// Both tests share kFiles, and a changed wording in the program needs the same change here.
const std::wstring kCommon =
    L"One or possibly both of the settings file(s) for this application is not correctly signed. This means "
    L"that the content of the settings file(s) has been altered since it was last saved via this application. "
    L"To avoid exposing this computer to a security risk, the application won't start until the settings are "
    L"reviewed and resigned via the UI.\n\n ";
const std::wstring kNotAdmin =
    L"You are not running as administrator, so therefore you can't sign the global settings file.\n\n";
// FileLines spells out these two paths again, in this order and joined by ", ", so change both
// together.
const std::vector<std::string> kFiles{"/home/u/.config/Orvane/Settings.ini", "/etc/xdg/Orvane/Settings.ini"};
std::wstring FileLines(bool allUsersFailed) {
  return std::wstring(L"Not correctly signed: /home/u/.config/Orvane/Settings.ini, /etc/xdg/Orvane/Settings.ini\n"
                      L"If you changed them yourself and trust the change, run \"Orvane -sign\" in a terminal to "
                      L"sign them") +
         (allUsersFailed ? L" (the all-users file as root).\n\n" : L".\n\n");
}
const std::wstring kQuestion =
    L"Do you want to proceed to the settings UI to review and sign the settins, press Yes. To exit, press No";

// notAdminLines is the expected outcome, written by hand per case instead of being worked out from
// the two flags.
struct CTextCase {
  bool allUsersFailed;
  bool admin;
  bool notAdminLines;
};

TEST(SignatureWarning, TextPieces) {
  // All four flag combinations: only a failed all-users file without admin rights, the last case,
  // expects the kNotAdmin paragraph.
  for (const CTextCase& c : {CTextCase{false, false, false}, CTextCase{false, true, false},
                             CTextCase{true, true, false}, CTextCase{true, false, true}}) {
    const std::wstring expected = kCommon + FileLines(c.allUsersFailed) + (c.notAdminLines ? kNotAdmin : L"") + kQuestion;
    EXPECT_EQ(SignatureWarningText(kFiles, c.allUsersFailed, c.admin), expected) << c.allUsersFailed << c.admin;
  }
  // One file of the user's own.
  EXPECT_NE(SignatureWarningText({"/a b/Settings.ini"}, false, false)
                .find(L"Not correctly signed: /a b/Settings.ini\nIf you changed it yourself and trust the change, "
                      L"run \"Orvane -sign\" in a terminal to sign it.\n\n"),
            std::wstring::npos);
}

// Answers the box that AskToReviewSettings shows once it is up.
bool AskAndAnswer(const std::function<void(QMessageBox*)>& answer, const std::function<void(QMessageBox*)>& inspect) {
  bool seen = false;
  QTimer timer;
  // The timer repeats because the box may not be up yet at the first tick.
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // A tick without a box leaves the work to the next one; once a box was handled, later ticks do
    // nothing.
    if (!box || seen) return;
    // Set before the answer, so that a tick arriving while the answer is being handled can't
    // answer twice.
    seen = true;
    inspect(box);
    answer(box);
  });
  // Must run before the call below, which returns only when the box has closed.
  timer.start();
  const bool yes = AskToReviewSettings(true, SignatureWarningText(kFiles, true, false));
  EXPECT_TRUE(seen);
  return yes;
}

TEST(SignatureWarning, MessageBoxYesNoAndEnterDoesNotQuit) {
  int argc = 1;
  char arg0[] = "signaturewarning_test";
  char* argv[] = {arg0, nullptr};
  QApplication app(argc, argv);
  auto inspect = [](QMessageBox* box) {
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Warning"));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->text(), QString::fromStdWString(SignatureWarningText(kFiles, true, false)));
    EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::Yes));
  };
  // The inner lambda outlives the call that makes it, so it captures the button by value.
  auto click = [](QMessageBox::StandardButton b) { return [b](QMessageBox* box) { box->button(b)->click(); }; };
  auto key = [](Qt::Key k) { return [k](QMessageBox* box) { QTest::keyClick(box, k); }; };
  EXPECT_FALSE(AskAndAnswer(click(QMessageBox::No), inspect));
  EXPECT_TRUE(AskAndAnswer(click(QMessageBox::Yes), inspect));
  // Enter (a reflex on a box) goes on to the review; only No or Escape end.
  EXPECT_TRUE(AskAndAnswer(key(Qt::Key_Return), inspect));
  EXPECT_FALSE(AskAndAnswer(key(Qt::Key_Escape), inspect));
}

}  // namespace
