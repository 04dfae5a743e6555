// The unsigned-settings warning: its text in both forms, and the message box
// (offscreen): caption, icon, buttons, No as the default, and the answers.
#include "app/signaturewarning.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <functional>

namespace {

// Checks the warning shown for settings files whose signature does not match, in two layers. The
// text test glues the three constants together the way SignatureWarningText is expected to and
// compares whole strings, so a changed blank or line break fails it. The box test then passes that
// text to AskToReviewSettings, which blocks; a timer started beforehand looks into the open box
// and clicks an answer.
const std::wstring kCommon =
    L"One or possibly both of the settings file(s) for this application is not correctly signed. This means "
    L"that the content of the settings file(s) has been altered since it was last saved via this application. "
    L"To avoid exposing this computer to a security risk, the application won't start until the settings are "
    L"reviewed and resigned via the UI.\n\n ";
const std::wstring kNotAdmin =
    L"You are not running as administrator, so therefore you can't sign the global settings file.\n\n";
const std::wstring kQuestion =
    L"Do you want to proceed to the settings UI to review and sign the settins, press Yes. To exit, press No";

struct CTextCase {
  bool allUsersFailed;
  bool admin;
  // True just for the row with a failed all-users file and no admin rights: {true, false} expects
  // the extra paragraph, while {false, false} and {true, true} do not.
  bool notAdminLines;
};

TEST(SignatureWarning, TextPieces) {
  for (const CTextCase& c : {CTextCase{false, false, false}, CTextCase{false, true, false},
                             CTextCase{true, true, false}, CTextCase{true, false, true}}) {
    const std::wstring expected = kCommon + (c.notAdminLines ? kNotAdmin : L"") + kQuestion;
    EXPECT_EQ(SignatureWarningText(c.allUsersFailed, c.admin), expected) << c.allUsersFailed << c.admin;
  }
}

// Answers the box that AskToReviewSettings shows once it is up.
bool AskAndAnswer(QMessageBox::StandardButton answer, const std::function<void(QMessageBox*)>& inspect) {
  bool seen = false;
  QTimer timer;
  timer.setInterval(10);
  // The handler has to run from inside the box's own event loop, because AskToReviewSettings does
  // not return until a button is pressed.
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // Ticks before the box is up, or after it was answered, do nothing, so inspect runs once per
    // box.
    if (!box || seen) return;
    seen = true;
    inspect(box);
    box->button(answer)->click();
  });
  timer.start();
  const bool yes = AskToReviewSettings(true, SignatureWarningText(true, false));
  EXPECT_TRUE(seen);
  return yes;
}

TEST(SignatureWarning, MessageBoxYesNoWithNoAsDefault) {
  int argc = 1;
  char arg0[] = "signaturewarning_test";
  char* argv[] = {arg0, nullptr};
  // Qt needs the application object before any widget, and it keeps referring to argc and argv,
  // which therefore live as long as it does.
  QApplication app(argc, argv);
  auto inspect = [](QMessageBox* box) {
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Warning"));
    EXPECT_EQ(box->icon(), QMessageBox::Critical);
    EXPECT_EQ(box->text(), QString::fromStdWString(SignatureWarningText(true, false)));
    EXPECT_EQ(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
    // The two getters return different pointer types; the cast brings both to the base class for
    // the comparison.
    EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::No));
  };
  EXPECT_FALSE(AskAndAnswer(QMessageBox::No, inspect));
  EXPECT_TRUE(AskAndAnswer(QMessageBox::Yes, inspect));
}

}  // namespace
