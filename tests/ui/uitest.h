// Shared pieces of the settings-sheet tests: a core on settings files in a
// temporary tree, a rule maker, and answerers for the message boxes and file
// dialogs the pages show (each answers its window once it is up, from the
// window's own event loop).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QPointer>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/orvanecore.h"
#include "engine/triggermgr.h"
#include "engine/triggerrule.h"
#include "platform/textconv.h"

class CUiCore : public COrvaneCore {
 public:
  CUiCore() {
    char tmpl[] = "/tmp/orvane-ui-XXXXXX";
    m_root = mkdtemp(tmpl);
    mkdir((m_root + "/user").c_str(), 0700);
    mkdir((m_root + "/all").c_str(), 0755);
    SetSettingsDirs(Utf8ToWide(m_root + "/user"), Utf8ToWide(m_root + "/all"));
  }
  ~CUiCore() override {
    m_abandonedWork.Join();
    m_managers = {};
    m_signer.Release();
    std::system(("rm -rf '" + m_root + "'").c_str());
  }
  const std::string& Root() const { return m_root; }
  std::string UserIni() const { return m_root + "/user/Settings.ini"; }
  std::string AllIni() const { return m_root + "/all/Settings.ini"; }

  CTriggerRule& Add(int kind, const std::string& name, const std::string& command = "run", int allUsers = 0) {
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = kind;
    rule->m_strField[0] = name;
    rule->m_strCommand = command;
    rule->m_bAllUsers = rule->m_bLoadedAllUsers = allUsers;
    m_rules.push_back(std::move(rule));
    return *m_rules.back();
  }

 private:
  std::string m_root;
};

// Answers every message box that comes up while it lives: records what it
// said and presses `answer` (or the only button).
class CBoxAnswerer {
 public:
  struct Seen {
    QString name, title, text;
    QMessageBox::Icon icon;
    QMessageBox::StandardButtons buttons;
  };
  explicit CBoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok) : m_answer(answer) {
    m_timer.setInterval(5);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!box || box->property("answered").toBool()) return;
      box->setProperty("answered", true);
      m_seen.push_back({box->objectName(), box->windowTitle(), box->text(), box->icon(), box->standardButtons()});
      QAbstractButton* b = box->button(m_answer);
      if (!b && !box->buttons().isEmpty()) b = box->buttons().front();
      if (b) b->click();
    });
    m_timer.start();
  }
  const std::vector<Seen>& SeenBoxes() const { return m_seen; }
  void Clear() { m_seen.clear(); }

 private:
  QMessageBox::StandardButton m_answer;
  QTimer m_timer;
  std::vector<Seen> m_seen;
};

// Answers the next file dialog that comes up while it lives with `choice`
// (empty: cancel) and keeps at it until the dialog has finished with that
// result: a dialog that is up may not yet take the answer (its name field
// takes focus a moment later and then ignores selectFile()). After `ms` it
// records a failure and closes whatever is open, so the test goes on.
class CFileDialogAnswerer {
 public:
  explicit CFileDialogAnswerer(std::string choice, int ms = 15000)
      : m_choice(std::move(choice)), m_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {
    m_timer.setInterval(10);
    QObject::connect(&m_timer, &QTimer::timeout, [this] { Poll(); });
    m_timer.start();
  }
  ~CFileDialogAnswerer() {
    EXPECT_TRUE(m_finished) << "no file dialog came up to answer with \"" << m_choice << "\"";
  }

 private:
  void Poll() {
    if (m_finished) return;
    if (std::chrono::steady_clock::now() > m_until) return GiveUp();
    if (!m_dialog) {
      auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      if (!dialog) return;
      m_dialog = dialog;
      QObject::connect(dialog, &QDialog::finished, [this](int result) { OnFinished(result); });
    }
    if (QApplication::activeModalWidget() != m_dialog) return;  // a box of its own on top
    // Again only when the last answer had time to be taken.
    const auto now = std::chrono::steady_clock::now();
    if (now < m_nextTry) return;
    m_nextTry = now + std::chrono::milliseconds(100);
    if (m_choice.empty()) {
      QMetaObject::invokeMethod(m_dialog, "reject", Qt::QueuedConnection);
      return;
    }
    const QString choice = QString::fromStdString(m_choice);
    m_dialog->selectFile(choice);
    if (auto* name = m_dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))) name->setText(choice);
    QMetaObject::invokeMethod(m_dialog, "accept", Qt::QueuedConnection);
  }
  void OnFinished(int result) {
    m_finished = true;
    m_timer.stop();
    const int wanted = m_choice.empty() ? QDialog::Rejected : QDialog::Accepted;
    EXPECT_EQ(result, wanted) << "the file dialog answered with \"" << m_choice << "\" did not finish so";
  }
  void GiveUp() {
    m_timer.stop();
    ADD_FAILURE() << "the file dialog did not take \"" << m_choice << "\" within the time";
    for (int i = 0; i < 10; ++i) {
      auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
      if (!dialog) break;
      dialog->done(QDialog::Rejected);
    }
    m_finished = true;
  }

  std::string m_choice;
  std::chrono::steady_clock::time_point m_until, m_nextTry;
  QTimer m_timer;
  QPointer<QFileDialog> m_dialog;
  bool m_finished = false;
};

// Pumps the events until pred holds or the time is up.
template <typename Pred>
bool WaitFor(Pred pred, int ms = 15000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred() && std::chrono::steady_clock::now() < until) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

// The widget of a page by its control id.
template <typename T>
T* Get(QWidget* page, const char* id) {
  T* w = page->findChild<T*>(QString::fromLatin1(id));
  EXPECT_NE(w, nullptr) << id;
  return w;
}
