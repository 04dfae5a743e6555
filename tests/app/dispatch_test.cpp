// Posting to the main window from many threads while the instance shuts
// down: every payload is freed exactly once, delivered or not.
#include <gtest/gtest.h>

#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/mainframe.h"
#include "app/orvaneapp.h"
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
    const unsigned kinds[] = {WM_WLAN_EVENT,     WM_PROCESS_EVENT, WM_USB_EVENT, WM_FOLDER_EVENT,
                              WM_EVENTLOG_EVENT, WM_SERVICE_EVENT, 0x9999};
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
