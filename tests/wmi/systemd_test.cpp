// Win32_Service from systemd. Without a bus: systemd's label escaping both
// ways, unit names of object paths, which names are service instances, and
// the instance a unit becomes (states, start modes, status, booleans, the
// path name, a unit that is not loaded). Against our systemd1 mock on a
// private bus: loaded and installed-but-not-loaded services in the order
// systemd lists them; an unchanged snapshot makes two calls and a changed
// unit alone is read again; PropertiesChanged of a service raises the change
// signal and Subscribe is called only while a signal is wanted; with the bus
// gone enumeration fails at once and Reachable says no. With a user manager
// on a bus of its own beside the system's: both managers' units, a name in
// both kept apart, each one's signals heard, one bus gone leaving the other
// read; without a user bus, the system's alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "systemdmock.h"
#include "wmi/providers/provider_systemd.h"

namespace {

using namespace std::chrono_literals;

// Makes any property comparable as text. A property that is not there and one that is null give
// different marks, so a test can tell them apart. Booleans go through the number text and read
// "-1" for true and "0" for false.
std::wstring Text(const CWmiObject& o, const wchar_t* name) {
  const CWmiValue* v = o.Get(name);
  if (!v) return L"<absent>";
  if (v->String()) return *v->String();
  if (v->IsNull()) return L"<null>";
  return WmiNumberText(*v);
}

TEST(SystemdLabels, UnitPathsDecodeAsSystemdEncodesThem) {
  struct Case {
    const char* label;
    const char* name;
  } cases[] = {
      {"cron_2eservice", "cron.service"},
      {"my_2dapp_40x_2eservice", "my-app@x.service"},
      {"_32fast_2eservice", "2fast.service"},  // a leading digit is escaped
      {"a1_5fb_2eservice", "a1_b.service"},
      {"_c3_a9_2eservice", "\xc3\xa9.service"},  // UTF-8 bytes one by one
      {"bad_z1", "bad_z1"},                     // not an escape: taken as it stands
  };
  for (const Case& c : cases)
    EXPECT_EQ(UnitNameFromPath(std::string("/org/freedesktop/systemd1/unit/") + c.label), c.name) << c.label;
}

TEST(SystemdLabels, UnitNamesOfPathsAndServiceNames) {
  EXPECT_EQ(UnitNameFromPath("/org/freedesktop/systemd1/unit/cron_2eservice"), "cron.service");
  EXPECT_EQ(UnitNameFromPath("/org/freedesktop/systemd1/job/12"), "");
  EXPECT_EQ(UnitNameFromPath("/org/freedesktop/systemd1/unit/"), "");
  EXPECT_EQ(UnitNameFromPath("/org/freedesktop/systemd1/unit/a/b"), "");
  EXPECT_EQ(UnitNameFromPath("/org/freedesktop/systemd1/unit/_"), "");
  EXPECT_EQ(UnitNameFromPath("/org/freedesktop/systemd1/unit"), "");
  EXPECT_TRUE(IsServiceUnitName("cron.service"));
  EXPECT_TRUE(IsServiceUnitName("getty@tty1.service"));
  EXPECT_FALSE(IsServiceUnitName("getty@.service"));
  EXPECT_FALSE(IsServiceUnitName(".service"));
  EXPECT_FALSE(IsServiceUnitName("tmp.mount"));
  EXPECT_FALSE(IsServiceUnitName("cron.service.d"));
}

// State, Started and Status follow from the active state, and StartMode from the unit file state
// alone. "masked" therefore gives Disabled even for a unit that is activating, and an unlisted or
// empty file state gives Manual. Only "failed" makes the status Degraded.
TEST(SystemdTranslate, UnitBecomesService) {
  struct Case {
    const char* active;
    const char* fileState;
    const wchar_t* state;
    const wchar_t* started;
    const wchar_t* mode;
    const wchar_t* status;
  } cases[] = {
      {"active", "enabled", L"Running", L"-1", L"Auto", L"OK"},
      {"reloading", "enabled-runtime", L"Running", L"-1", L"Auto", L"OK"},
      {"inactive", "disabled", L"Stopped", L"0", L"Disabled", L"OK"},
      {"failed", "static", L"Stopped", L"0", L"Manual", L"Degraded"},
      {"activating", "masked", L"Start Pending", L"0", L"Disabled", L"OK"},
      {"deactivating", "indirect", L"Stop Pending", L"0", L"Manual", L"OK"},
      {"maintenance", "", L"Unknown", L"0", L"Manual", L"OK"},
  };
  for (const Case& c : cases) {
    CUnitProperties u;
    u.name = "web-front.service";
    u.description = "Web front end";
    u.loadState = "loaded";
    u.activeState = c.active;
    u.unitFileState = c.fileState;
    u.canStop = true;
    u.mainPid = 1234567;
    // One exit status feeds both ExitCode and ServiceSpecificExitCode, and a negative value must
    // keep its sign.
    u.execMainStatus = -3;
    // The last argument contains a blank, so PathName has to put quotes around it, and only around
    // it.
    u.execStart = {"/usr/bin/web", "--root", "/srv/my site"};
    CWmiObject o;
    ASSERT_TRUE(ServiceFromUnitProperties(u, L"host1", o)) << c.active;
    EXPECT_EQ(o.ClassName(), L"Win32_Service");
    EXPECT_EQ(Text(o, L"State"), c.state) << c.active;
    EXPECT_EQ(Text(o, L"Started"), c.started) << c.active;
    EXPECT_EQ(Text(o, L"StartMode"), c.mode) << c.fileState;
    EXPECT_EQ(Text(o, L"Status"), c.status) << c.active;
    EXPECT_EQ(Text(o, L"Name"), L"web-front");
    EXPECT_EQ(Text(o, L"DisplayName"), L"Web front end");
    EXPECT_EQ(Text(o, L"Caption"), L"Web front end");
    EXPECT_EQ(Text(o, L"Description"), L"Web front end");
    EXPECT_EQ(Text(o, L"AcceptStop"), L"-1");
    EXPECT_EQ(Text(o, L"AcceptPause"), L"0");
    EXPECT_EQ(Text(o, L"ProcessId"), L"1234567");
    EXPECT_EQ(Text(o, L"ExitCode"), L"-3");
    EXPECT_EQ(Text(o, L"ServiceSpecificExitCode"), L"-3");
    EXPECT_EQ(Text(o, L"PathName"), L"/usr/bin/web --root \"/srv/my site\"");
    // No user was set on the unit, and such a service is reported as running under root.
    EXPECT_EQ(Text(o, L"StartName"), L"root");
    EXPECT_EQ(Text(o, L"ServiceType"), L"Own Process");
    EXPECT_EQ(Text(o, L"ErrorControl"), L"Normal");
    EXPECT_EQ(Text(o, L"SystemName"), L"host1");
    // The property must exist and be null; if it were left out, Text would give "<absent>".
    EXPECT_EQ(Text(o, L"InstallDate"), L"<null>");
  }
}

TEST(SystemdTranslate, UserNotLoadedAndNotServices) {
  CUnitProperties u;
  u.name = "backup.service";
  u.loadState = "loaded";
  u.activeState = "inactive";
  u.user = "backup";
  CWmiObject o;
  ASSERT_TRUE(ServiceFromUnitProperties(u, L"h", o));
  EXPECT_EQ(Text(o, L"StartName"), L"backup");
  // Without a start command the path is null, not an empty string.
  EXPECT_EQ(Text(o, L"PathName"), L"<null>");
  EXPECT_EQ(Text(o, L"ProcessId"), L"0");

  // Installed, never loaded: stopped, named after itself.
  CUnitProperties idle;
  // Load state and active state keep their defaults, as for a unit known only from its file. The
  // display name falls back to the unit name without its suffix, while Description stays empty.
  idle.name = "idle.service";
  idle.unitFileState = "disabled";
  ASSERT_TRUE(ServiceFromUnitProperties(idle, L"h", o));
  EXPECT_EQ(Text(o, L"State"), L"Stopped");
  EXPECT_EQ(Text(o, L"DisplayName"), L"idle");
  EXPECT_EQ(Text(o, L"Description"), L"");
  EXPECT_EQ(Text(o, L"StartMode"), L"Disabled");

  // The object is filled from the unit before. Comparing with this copy shows that a refused unit
  // changes nothing in it.
  const CWmiObject before = o;
  for (const char* name : {"getty@.service", "tmp.mount", "gone.service"}) {
    CUnitProperties x;
    x.name = name;
    // Only gone.service has a proper service name, so it is refused for its load state, and the
    // other two for their names.
    x.loadState = std::string(name) == "gone.service" ? "not-found" : "loaded";
    EXPECT_FALSE(ServiceFromUnitProperties(x, L"h", o)) << name;
    EXPECT_TRUE(o == before) << name;
  }
}

TEST(SystemdTranslate, WhoseUnitItIs) {
  struct Case {
    bool userManager;
    const char* unitUser;
    const wchar_t* startName;
    const wchar_t* manager;
  } cases[] = {
      {false, "", L"root", L"system"},
      {false, "backup", L"backup", L"system"},
      {true, "", L"alice", L"user"},  // a user unit runs as the manager's user
      {true, "other", L"other", L"user"},
  };
  for (const Case& c : cases) {
    CUnitProperties u;
    u.name = "sync.service";
    u.loadState = "loaded";
    u.activeState = "active";
    u.user = c.unitUser;
    CWmiObject o;
    ASSERT_TRUE(ServiceFromUnitProperties(u, L"h", o, CUnitManager{c.userManager, L"alice"}));
    EXPECT_EQ(Text(o, L"StartName"), c.startName) << c.userManager << c.unitUser;
    EXPECT_EQ(Text(o, L"ServiceManager"), c.manager) << c.userManager;
    EXPECT_EQ(Text(o, L"Name"), L"sync");
  }
}

// --- Against the mock ------------------------------------------------------

class SystemdProvider : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_mock.Start());
    ASSERT_TRUE(m_mock.AddService("zeta.service", "Zeta daemon", "active", 4321));
    ASSERT_TRUE(m_mock.AddService("my-app@x.service", "My app for x", "inactive", 0, "static"));
    ASSERT_TRUE(m_mock.Call("AddUnitFile", "ss", "idle.service", "disabled"));
    ASSERT_TRUE(m_mock.Call("AddUnitFile", "ss", "getty@.service", "enabled"));   // a template
    ASSERT_TRUE(m_mock.Call("AddUnitFile", "ss", "zeta.service", "enabled"));     // loaded too: once
    ASSERT_TRUE(m_mock.Call("AddUnitFile", "ss", "tmp.mount", "static"));
  }
  // A failed enumeration is recorded against the test, but the list is still returned, so callers
  // check what they need from it.
  std::vector<CWmiObjectRef> Snapshot() {
    std::vector<CWmiObjectRef> out;
    EXPECT_TRUE(m_provider.Enumerate(L"win32_service", out));
    return out;
  }
  // The pointer belongs to an object of the given list, so it should be used only while that list
  // is alive.
  static const CWmiObject* Find(const std::vector<CWmiObjectRef>& all, const wchar_t* name) {
    for (const auto& o : all)
      if (Text(*o, L"Name") == name) return o.get();
    return nullptr;
  }

  CSystemdMock m_mock;
  CSystemdProvider m_provider;
};

TEST_F(SystemdProvider, LoadedThenInstalledInSystemdsOrder) {
  const auto all = Snapshot();
  std::vector<std::wstring> names;
  for (const auto& o : all) names.push_back(Text(*o, L"Name"));
  // zeta and my-app@x come first because they are loaded; idle is known only from its unit file.
  // zeta is in both lists but appears once, and the template and the mount are left out.
  EXPECT_EQ(names, (std::vector<std::wstring>{L"zeta", L"my-app@x", L"idle"}));
  const CWmiObject* zeta = Find(all, L"zeta");
  ASSERT_TRUE(zeta);
  EXPECT_EQ(Text(*zeta, L"State"), L"Running");
  EXPECT_EQ(Text(*zeta, L"ProcessId"), L"4321");
  EXPECT_EQ(Text(*zeta, L"AcceptStop"), L"-1");
  EXPECT_EQ(Text(*zeta, L"StartMode"), L"Auto");
  EXPECT_EQ(Text(*zeta, L"PathName"), L"/usr/sbin/zeta");
  EXPECT_EQ(Text(*zeta, L"DisplayName"), L"Zeta daemon");
  const CWmiObject* app = Find(all, L"my-app@x");
  ASSERT_TRUE(app);  // its object path is escaped
  EXPECT_EQ(Text(*app, L"State"), L"Stopped");
  EXPECT_EQ(Text(*app, L"StartMode"), L"Manual");
  const CWmiObject* idle = Find(all, L"idle");
  ASSERT_TRUE(idle);
  EXPECT_EQ(Text(*idle, L"State"), L"Stopped");
  EXPECT_EQ(Text(*idle, L"StartMode"), L"Disabled");
}

TEST_F(SystemdProvider, OnlyChangedUnitsAreReadAgain) {
  const auto first = Snapshot();
  // The count runs on over the provider's life, so each step below takes a difference.
  const int afterFirst = m_provider.CallCount();
  const auto second = Snapshot();
  // ListUnits and ListUnitFiles; every instance handed out again as it was.
  EXPECT_EQ(m_provider.CallCount() - afterFirst, 2);
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i], second[i]);

  ASSERT_TRUE(m_mock.SetState("my-app@x.service", "active", 777));
  const int before = m_provider.CallCount();
  const auto third = Snapshot();
  EXPECT_EQ(m_provider.CallCount() - before, 4);  // two lists, two detail calls
  // The reference is still the one from the first snapshot: reading one unit again must not
  // rebuild its neighbours.
  EXPECT_EQ(third[0], first[0]);
  EXPECT_EQ(Text(*third[1], L"State"), L"Running");
  EXPECT_EQ(Text(*third[1], L"ProcessId"), L"777");

  ASSERT_TRUE(m_mock.Call("RemoveService", "s", "zeta.service"));
  const auto fourth = Snapshot();
  EXPECT_FALSE(Find(fourth, L"zeta"));
  // my-app@x and idle remain. The entry kept for zeta must go as well, or it would still be handed
  // out.
  EXPECT_EQ(fourth.size(), 2u);
}

TEST_F(SystemdProvider, ChangeSignalFollowsTheSubscription) {
  Snapshot();
  // Taking a snapshot does not subscribe by itself; that waits until someone asks for the signal.
  EXPECT_EQ(m_mock.Calls("Subscribe"), 0);
  std::atomic<int> raised{0};
  m_provider.SetChangeSignal([&] { ++raised; });
  // Subscribing happens in the background, so its effect is polled for: at most 1000 waits of 5
  // ms, about five seconds.
  for (int i = 0; i < 1000 && m_mock.Calls("Subscribe") == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(m_mock.Calls("Subscribe"), 1);

  // A change of a service detail alone (not in ListUnits) is still seen,
  // since the signal names the unit.
  ASSERT_TRUE(m_mock.SetState("zeta.service", "active", 9999));
  for (int i = 0; i < 1000 && raised == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(raised.load(), 0);
  // The temporary list lives until the end of the full expression, so the pointer from Find is
  // still good when Text reads it.
  EXPECT_EQ(Text(*Find(Snapshot(), L"zeta"), L"ProcessId"), L"9999");

  // Cleared before the next change, so that the earlier signal does not end the next wait at once.
  raised = 0;
  ASSERT_TRUE(m_mock.AddService("late.service", "Late", "inactive", 0));  // UnitNew
  for (int i = 0; i < 1000 && raised == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(raised.load(), 0);
  EXPECT_TRUE(Find(Snapshot(), L"late"));

  m_provider.SetChangeSignal({});
  // The watcher's connection (and with it the subscription) is gone.
  EXPECT_EQ(m_mock.Calls("Subscribe"), 1);
}

TEST_F(SystemdProvider, BusGoneFailsAtOnce) {
  Snapshot();
  EXPECT_TRUE(m_provider.Reachable(L"Win32_Service"));
  // Gives the provider a running watcher, so that the loss of the bus is met by both the watcher
  // and the direct calls.
  m_provider.SetChangeSignal([] {});
  m_mock.Bus().KillDaemon();
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<CWmiObjectRef> out;
  EXPECT_FALSE(m_provider.Enumerate(L"Win32_Service", out));
  EXPECT_FALSE(m_provider.Reachable(L"Win32_Service"));
  // The limit covers both calls together, measured from after the daemon was killed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // no call waited for its time-out
  m_provider.SetChangeSignal({});  // the watcher ends while retrying
}

// The system's mock on one private bus, the user's on another.
class SystemdBothManagers : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m_mocks.Start());
    ASSERT_TRUE(m_system.AddService("orvdup.service", "System dup", "active", 100));
    ASSERT_TRUE(m_system.AddService("cron.service", "Cron", "active", 101));
    ASSERT_TRUE(m_user.AddService("orvdup.service", "User dup", "inactive", 0));
    ASSERT_TRUE(m_user.AddService("pipewire.service", "Sound", "active", 200));
  }
  // (name, ServiceManager, StartName, State) of every instance, in order.
  std::vector<std::vector<std::wstring>> Rows() {
    std::vector<CWmiObjectRef> out;
    EXPECT_TRUE(m_provider.Enumerate(L"Win32_Service", out));
    std::vector<std::vector<std::wstring>> rows;
    for (const auto& o : out)
      rows.push_back({Text(*o, L"Name"), Text(*o, L"ServiceManager"), Text(*o, L"StartName"), Text(*o, L"State")});
    return rows;
  }

  CSystemdManagers m_mocks;
  CSystemdMock& m_system = m_mocks.system;
  CSystemdMock& m_user = m_mocks.user;
  CSystemdProvider m_provider{L"alice"};
};

TEST_F(SystemdBothManagers, UnitsOfBothKeptApart) {
  using Rows = std::vector<std::vector<std::wstring>>;
  EXPECT_EQ(this->Rows(), (Rows{{L"orvdup", L"system", L"root", L"Running"},
                                {L"cron", L"system", L"root", L"Running"},
                                {L"orvdup", L"user", L"alice", L"Stopped"},
                                {L"pipewire", L"user", L"alice", L"Running"}}));
  // Two instances of one name, under two keys.
  std::vector<CWmiObjectRef> out;
  ASSERT_TRUE(m_provider.Enumerate(L"Win32_Service", out));
  const std::vector<std::wstring> keys = m_provider.Classes().at(0).keys;
  EXPECT_NE(WmiInstanceKey(*out[0], keys), WmiInstanceKey(*out[2], keys));

  // Each manager's signals are heard, and a change of one unit leaves its
  // namesake as it was.
  std::atomic<int> raised{0};
  m_provider.SetChangeSignal([&] { ++raised; });
  for (int i = 0; i < 1000 && (m_system.Calls("Subscribe") == 0 || m_user.Calls("Subscribe") == 0); ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(m_user.Calls("Subscribe"), 1);
  ASSERT_EQ(m_system.Calls("Subscribe"), 1);
  ASSERT_TRUE(m_user.SetState("orvdup.service", "active", 300));
  for (int i = 0; i < 1000 && raised == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(raised.load(), 0);
  auto rows = this->Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][3], L"Running");
  EXPECT_EQ(rows[2][3], L"Running");
  raised = 0;
  ASSERT_TRUE(m_system.SetState("orvdup.service", "inactive", 0));
  for (int i = 0; i < 1000 && raised == 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GT(raised.load(), 0);
  rows = this->Rows();
  EXPECT_EQ(rows[0][3], L"Stopped");
  EXPECT_EQ(rows[2][3], L"Running");

  // The user bus gone: the system's units are read as ever, the user's stay
  // as last seen.
  m_user.Bus().KillDaemon();
  ASSERT_TRUE(m_system.SetState("cron.service", "inactive", 0));
  rows = this->Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][3], L"Stopped");
  EXPECT_EQ(rows[3], (std::vector<std::wstring>{L"pipewire", L"user", L"alice", L"Running"}));
  EXPECT_TRUE(m_provider.Reachable(L"Win32_Service"));
  m_provider.SetChangeSignal({});
}

TEST(SystemdNoUserBus, TheSystemsAlone) {
  CSystemdMock system{CPrivateBus::Role::System};
  ASSERT_TRUE(system.Start());
  ASSERT_TRUE(system.AddService("cron.service", "Cron", "active", 101));
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", 1);
  CSystemdProvider provider(L"alice");
  EXPECT_TRUE(provider.Reachable(L"Win32_Service"));
  provider.SetChangeSignal([] {});
  for (int i = 0; i < 1000 && system.Calls("Subscribe") == 0; ++i) std::this_thread::sleep_for(5ms);
  std::vector<CWmiObjectRef> out;
  ASSERT_TRUE(provider.Enumerate(L"Win32_Service", out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Text(*out[0], L"ServiceManager"), L"system");
  provider.SetChangeSignal({});
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(SystemdNoBus, NotReachable) {
  // Set before the provider exists, so that whenever it connects it finds an address with no
  // socket behind it.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/orvane-test-bus", 1);
  CSystemdProvider provider;
  std::vector<CWmiObjectRef> out;
  EXPECT_FALSE(provider.Reachable(L"Win32_Service"));
  EXPECT_FALSE(provider.Enumerate(L"Win32_Service", out));
  // The variable belongs to the whole process, so it is removed again before another test runs.
  unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
