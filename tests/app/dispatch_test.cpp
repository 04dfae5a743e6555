// Posting to the main window from many threads while the instance shuts
// down: every payload is freed exactly once, delivered or not. The window
// on its own, with a host of the test's: each message reaches its kind's
// manager, a hang or CPU event the process found anew.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/framehost.h"
#include "app/instanceserver.h"
#include "app/mainframe.h"
#include "app/orvaneapp.h"
#include "engine/orvanecore.h"
#include "engine/triggermgr.h"

namespace {

std::atomic<int> g_made{0};
std::atomic<int> g_freed{0};
std::atomic<int> g_handled{0};

class CCountedPayload : public CEventPayload {
 public:
  CCountedPayload() { ++g_made; }
  ~CCountedPayload() override { ++g_freed; }
};

// A service manager that fires on every event it is handed.
class CFireEveryTime : public CTriggerMgr {
 public:
  using CTriggerMgr::CTriggerMgr;
  bool StartListening() override { return true; }
  bool ChangeHandler(int, CEventPayload* payload) override {
    ++g_handled;
    return payload != nullptr;
  }
};

TEST(Dispatch, EveryPayloadFreedOnceWhileShuttingDown) {
  char tmpl[] = "/tmp/orvane-dispatch-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root + "/etc").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  unsetenv("DISPLAY");
  unsetenv("QT_QPA_PLATFORM");

  int argc = 1;
  char arg0[] = "Orvane";
  char* argv[] = {arg0, nullptr};
  {
    COrvaneApp app(argc, argv);
    ASSERT_TRUE(app.InitInstance());
    app.m_managers[KIND_SERVICE] = std::make_unique<CFireEveryTime>(&app);

    constexpr int kThreads = 4;
    constexpr int kPerThread = 10000;
    // Every event kind, with payloads of a type no handler expects, and an
    // id nobody handles. (Reloads carry no payload; a reload per message
    // would only make the test slow.)
    const unsigned kinds[] = {WM_WLAN_EVENT,     WM_PROCESS_EVENT, WM_USB_EVENT,    WM_FOLDER_EVENT,
                              WM_EVENTLOG_EVENT, WM_SERVICE_EVENT, WM_FOLDER_FIRED, 0x9999};
    std::atomic<int> started{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        ++started;
        for (int i = 0; i < kPerThread; ++i) {
          const unsigned msg = kinds[(i + t) % (sizeof kinds / sizeof kinds[0])];
          app.PostMessage(msg, 0, 0, std::make_unique<CCountedPayload>());
        }
      });
    }
    while (started < kThreads) std::this_thread::yield();
    QTimer::singleShot(20, [&app] { app.MainWnd()->Close(); });
    app.Run();
    for (auto& t : posters) t.join();
  }
  EXPECT_GT(g_made.load(), 0);
  EXPECT_EQ(g_made.load(), g_freed.load());
  std::printf("%d payloads made, %d service events handled before the close\n", g_made.load(), g_handled.load());
  const std::string cmd = "rm -rf '" + root + "'";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
}

// A manager that records what it is handed.
struct SHandled {
  int kind;
  int eventCode;
  CEventPayload* payload;
};

class CRecordingMgr : public CTriggerMgr {
 public:
  CRecordingMgr(COrvaneCore* core, int kind, std::vector<SHandled>& out) : CTriggerMgr(core), m_kind(kind), m_out(out) {}
  bool StartListening() override { return true; }
  bool ChangeHandler(int eventCode, CEventPayload* payload) override {
    m_out.push_back({m_kind, eventCode, payload});
    return true;
  }

 private:
  int m_kind;
  std::vector<SHandled>& m_out;
};

// The application as the window sees it, without the application object:
// a core with managers, one process that still runs.
class CTestHost : public COrvaneCore, public CFrameHost {
 public:
  static constexpr int kRunningPid = 4242;

  COrvaneCore& Core() override { return *this; }
  bool HasDisplay() const override { return false; }
  void OnCommand(unsigned) override {}
  bool RunScriptWizard(const std::wstring& commandLine) override {
    m_wizardLines.push_back(commandLine);
    return true;
  }
  void TakeAllUsersRole() override { m_bAllUsersHandler = true; }
  void RunSettingsFrame() override { ++m_nSettingsOpened; }
  bool IsSettingsOpen() const override { return m_bSettingsOpen; }
  void ReloadWhenSettingsClosed() override { ++m_nReloadsHeld; }
  std::unique_ptr<CEventPayload> FindProcess(int pid) override {
    if (pid != kRunningPid) return nullptr;
    auto found = std::make_unique<CCountedPayload>();
    m_pFound = found.get();
    return found;
  }

  std::vector<std::wstring> m_wizardLines;
  CEventPayload* m_pFound = nullptr;
  int m_nSettingsOpened = 0, m_nReloadsHeld = 0;
  bool m_bSettingsOpen = false;
};

TEST(Dispatch, FrameHandsEachMessageToItsKindsManager) {
  int argc = 1;
  char arg0[] = "dispatch_test";
  char* argv[] = {arg0, nullptr};
  QCoreApplication qtApp(argc, argv);

  struct Case {
    unsigned msg;
    uintptr_t wParam;
    intptr_t lParam;
    int kind;          // -1: no manager is handed anything
    bool lookedUp;     // the manager gets the process found anew
  };
  const Case cases[] = {
      {WM_WLAN_EVENT, 0, 1, KIND_WLAN, false},
      {WM_USB_EVENT, 0, 0, KIND_USBDEVICE, false},
      {WM_EVENTLOG_EVENT, 0, 0, KIND_EVENTLOG, false},
      {WM_SERVICE_EVENT, 0, 1, KIND_SERVICE, false},
      {WM_PROCESS_EVENT, 0, 0, KIND_PROCESS, false},
      {WM_PROCESS_EVENT, 0, 1, KIND_PROCESS, false},
      {WM_PROCESS_EVENT, CTestHost::kRunningPid, 2, KIND_PROCESS, true},
      {WM_PROCESS_EVENT, CTestHost::kRunningPid, 3, KIND_PROCESS, true},
      {WM_PROCESS_EVENT, 999999, 2, -1, false},  // ended before the lookup
      {WM_FOLDER_EVENT, 0, 0, -1, false},        // no folder manager here
      {WM_FOLDER_FIRED, 0, 0, -1, false},
      {0x9999, 0, 0, -1, false},
  };
  for (const Case& c : cases) {
    std::vector<SHandled> handled;
    CTestHost host;
    for (int kind : {KIND_WLAN, KIND_PROCESS, KIND_USBDEVICE, KIND_EVENTLOG, KIND_SERVICE})
      host.m_managers[size_t(kind)] = std::make_unique<CRecordingMgr>(&host, kind, handled);
    CMainFrame frame(host);

    const int freedBefore = g_freed.load();
    auto payload = std::make_unique<CCountedPayload>();
    CEventPayload* posted = payload.get();
    CMessageEvent message(c.msg, c.wParam, c.lParam, std::move(payload));
    frame.Dispatch(message);

    SCOPED_TRACE(testing::Message() << std::hex << c.msg << " lParam " << c.lParam);
    if (c.kind < 0) {
      EXPECT_TRUE(handled.empty());
    } else {
      ASSERT_EQ(handled.size(), 1u);
      EXPECT_EQ(handled[0].kind, c.kind);
      EXPECT_EQ(handled[0].eventCode, int(c.lParam));
      EXPECT_EQ(handled[0].payload, c.lookedUp ? host.m_pFound : posted);
    }
    // The posted payload, and any process found for it, are gone.
    EXPECT_EQ(message.m_payload, nullptr);
    EXPECT_EQ(g_freed.load() - freedBefore, c.lookedUp ? 2 : 1);
  }

  CTestHost host;
  CMainFrame frame(host);
  CMessageEvent wizard(WM_RUN_WIZARD, 0, 0, std::make_unique<CTextPayload>(L"orvane -nf"));
  frame.Dispatch(wizard);
  EXPECT_EQ(host.m_wizardLines, std::vector<std::wstring>{L"orvane -nf"});
  // The sheet's request opens it; a reload waits while it is open.
  CMessageEvent open(COPYDATA_OPEN_SETTINGS, 0, 0, std::make_unique<CTextPayload>(L""));
  frame.Dispatch(open);
  EXPECT_EQ(host.m_nSettingsOpened, 1);
  host.m_bSettingsOpen = true;
  CMessageEvent reload(WM_RELOAD_SETTINGS, 0, 0, nullptr);
  frame.Dispatch(reload);
  EXPECT_EQ(host.m_nReloadsHeld, 1);
  CMessageEvent close(WM_CLOSE_INSTANCE, 0, 0, std::make_unique<CTextPayload>(L""));
  frame.Dispatch(close);
  EXPECT_TRUE(frame.IsClosing());
}

TEST(Dispatch, AcceptsOnlyTheRequestsOthersMaySend) {
  struct Case {
    CInstanceFrame frame;
    bool accepted;
    unsigned msg;
    std::wstring text;
  };
  const std::string hi("h\0i\0\0\0", 6);
  const Case cases[] = {
      {{0, 0x479, hi}, true, WM_RUN_WIZARD, L"hi"},
      {{0, 0x47A, hi}, true, WM_CLOSE_INSTANCE, L"hi"},
      {{0, 0x47A, std::string("a\0\0\0b\0\0\0", 8)}, true, WM_CLOSE_INSTANCE, L"a"},
      {{1, 0x478, ""}, true, WM_RELOAD_SETTINGS, L""},
      {{0, 0x478, hi}, false, 0, L""},
      {{1, 0x47A, ""}, false, 0, L""},
      {{0, 0x47B, std::string("\0\0", 2)}, true, COPYDATA_OPEN_SETTINGS, L""},
      {{1, 0x47B, ""}, false, 0, L""},
      {{0, 0x47C, hi}, false, 0, L""},
      {{0, 0x47A, ""}, false, 0, L""},
      {{0, 0x47A, std::string("h\0i\0", 4)}, false, 0, L""},
      {{0, 0x47A, std::string("h\0\0", 3)}, false, 0, L""},
  };
  for (const Case& c : cases) {
    unsigned msg = 0;
    std::wstring text;
    EXPECT_EQ(AcceptInstanceFrame(c.frame, msg, text), c.accepted) << c.frame.code;
    if (c.accepted) {
      EXPECT_EQ(msg, c.msg);
      EXPECT_EQ(text, c.text);
    }
  }
}

}  // namespace
