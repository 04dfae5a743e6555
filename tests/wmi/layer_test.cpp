// The object layer over the fixture provider: creations, deletions and
// modifications by key, batches in order, WITHIN polling without a change
// signal, nothing posted before the main window exists, CancelAsyncCall,
// a source that cannot be read, the sinks' message tables, the WLAN sink,
// SsidFromBytes, and the data queries.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>

#include "platform/textconv.h"
#include "testcore.h"
#include "wmi/providers/provider_fixture.h"
#include "wmi/wmiconnection.h"
#include "wmi/wmieventsink.h"
#include "wmi/wmisnapshot.h"

namespace {

using namespace std::chrono_literals;

// The pid is stored twice: as text in Handle, which is the key the provider tells instances apart
// by, and as a number in ProcessId for conditions in queries.
CWmiObject Proc(int pid, const wchar_t* name) {
  CWmiObject o(L"Win32_Process");
  o.Put(L"Handle", std::to_wstring(pid));
  o.Put(L"Name", name);
  o.Put(L"ProcessId", int32_t(pid));
  return o;
}

// Name is the key here, so plugging the same name with another state is a modification and not a
// creation.
CWmiObject Service(const wchar_t* name, const wchar_t* state) {
  CWmiObject o(L"Win32_Service");
  o.Put(L"Name", name);
  o.Put(L"State", state);
  return o;
}

// The interval of 10 seconds is longer than the 3 seconds the tests wait. An event that arrives in
// time must therefore come from the provider's change signal and not from polling.
const wchar_t* kCreate = L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Process'";
const wchar_t* kDelete = L"SELECT * FROM __InstanceDeletionEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Process'";
const wchar_t* kModify =
    L"SELECT * FROM __InstanceModificationEvent WITHIN 10 WHERE TargetInstance ISA 'Win32_Service'";

// Each test gets a fresh connection over three fixture providers that it can plug instances into
// and unplug them from. What the sinks post ends up in m_core, where Pump() and WaitFor() run the
// delivery and Take() hands over the messages.
class Layer : public testing::Test {
 protected:
  void SetUp() override {
    // Each class comes with the names of its key properties, which decide whether two instances
    // are the same one.
    m_procs = std::make_shared<CFixtureProvider>(std::vector<CWmiClassInfo>{{L"Win32_Process", {L"Handle"}}});
    m_services = std::make_shared<CFixtureProvider>(std::vector<CWmiClassInfo>{{L"Win32_Service", {L"Name"}}});
    m_ssid = std::make_shared<CFixtureProvider>(
        std::vector<CWmiClassInfo>{{L"MSNdis_80211_ServiceSetIdentifier", {L"InstanceName"}}});
    // The first list of providers is served through Cimv2Services(), which is where the tests
    // subscribe; the SSID provider goes into the second list.
    ASSERT_TRUE(m_wmi.ConnectWmi(&m_core, {m_procs, m_services}, {m_ssid}));
  }
  // Returns only after the first snapshot has been taken. Instances plugged before the call belong
  // to that snapshot and raise no event; without the wait, one plugged right after it could slip
  // into the snapshot too and never be reported. A failed ASSERT here leaves only this helper, not
  // the calling test.
  void Subscribe(const wchar_t* query, const std::shared_ptr<CWmiEventSink>& sink) {
    ASSERT_EQ(m_wmi.Cimv2Services()->ExecNotificationQueryAsync(L"WQL", query, sink), WBEM_S_NO_ERROR);
    ASSERT_TRUE(m_wmi.WaitForBaselines(5000));
  }

  // Declared before the connection and so destroyed after it, because the connection is given a
  // pointer to it.
  CTestCore m_core;
  CWmiConnection m_wmi;
  std::shared_ptr<CFixtureProvider> m_procs, m_services, m_ssid;
};

TEST_F(Layer, CreationsAndDeletionsByKey) {
  m_procs->Plug(Proc(1, L"init"));
  Subscribe(kCreate, m_wmi.CreationSink());
  Subscribe(kDelete, m_wmi.DeletionSink());
  EXPECT_TRUE(m_procs->HasChangeSignal());

  m_procs->Plug(Proc(4194301, L"sleep"));
  ASSERT_TRUE(m_core.WaitFor(1, 3s));
  m_procs->Unplug(L"Win32_Process", L"4194301");
  ASSERT_TRUE(m_core.WaitFor(2, 3s));
  // An instance whose properties change under the same key is neither
  // created nor deleted.
  m_procs->Plug(Proc(1, L"systemd"));
  // A creation after it: anything the change made would have come first.
  m_procs->Plug(Proc(2, L"sentinel"));
  ASSERT_TRUE(m_core.WaitFor(3, 3s));

  std::vector<CPosted> posted = m_core.Take();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(WmiStringText(*posted[2].Object()->Get(L"name")), L"sentinel");
  EXPECT_EQ(posted[0].msg, WM_PROCESS_EVENT);
  EXPECT_EQ(posted[0].lParam, 0);
  ASSERT_TRUE(posted[0].Object());
  EXPECT_EQ(WmiStringText(*posted[0].Object()->Get(L"name")), L"sleep");
  EXPECT_EQ(posted[1].msg, WM_PROCESS_EVENT);
  EXPECT_EQ(posted[1].lParam, 1);
  ASSERT_TRUE(posted[1].Object());
  EXPECT_EQ(WmiStringText(*posted[1].Object()->Get(L"Handle")), L"4194301");
}

TEST_F(Layer, ModificationOfAServiceArrivesAsServiceEventZero) {
  m_services->Plug(Service(L"cron", L"Running"));
  m_services->Plug(Service(L"ssh", L"Running"));
  Subscribe(kModify, m_wmi.CreationSink());
  m_services->Plug(Service(L"ssh", L"Stopped"));
  m_services->Plug(Service(L"new", L"Running"));  // a creation: not asked for
  ASSERT_TRUE(m_core.WaitFor(1, 3s));
  m_services->Plug(Service(L"cron", L"Stopped"));  // the sentinel, after the creation
  ASSERT_TRUE(m_core.WaitFor(2, 3s));
  std::vector<CPosted> posted = m_core.Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(WmiStringText(*posted[1].Object()->Get(L"Name")), L"cron");
  EXPECT_EQ(posted[0].msg, WM_SERVICE_EVENT);
  EXPECT_EQ(posted[0].lParam, 0);
  EXPECT_EQ(WmiStringText(*posted[0].Object()->Get(L"State")), L"Stopped");
}

// A sink of the test's own sees the event objects themselves.
class CRecordingSink : public CWmiEventSink {
 public:
  // The span does not own its elements, so the references are copied. Each call adds one inner
  // vector, which keeps the batch boundaries visible to the test.
  WmiStatus Indicate(std::span<const CWmiObjectRef> objects) override {
    batches.emplace_back(objects.begin(), objects.end());
    return WBEM_S_NO_ERROR;
  }
  std::vector<std::vector<CWmiObjectRef>> batches;
};

TEST_F(Layer, AModificationCarriesTheInstanceBeforeAndAfter) {
  m_services->Plug(Service(L"ssh", L"Running"));
  auto sink = std::make_shared<CRecordingSink>();
  Subscribe(kModify, sink);
  m_services->Plug(Service(L"SSH", L"Stopped"));  // keys compare without regard to case
  for (int i = 0; i < 300 && sink->batches.empty(); ++i) m_core.Pump(10ms);
  ASSERT_EQ(sink->batches.size(), 1u);
  ASSERT_EQ(sink->batches[0].size(), 1u);
  const CWmiObject& event = *sink->batches[0][0];
  EXPECT_EQ(event.ClassName(), L"__InstanceModificationEvent");
  ASSERT_TRUE(event.Get(L"TargetInstance") && event.Get(L"TargetInstance")->Object());
  ASSERT_TRUE(event.Get(L"PreviousInstance") && event.Get(L"PreviousInstance")->Object());
  EXPECT_EQ(WmiStringText(*event.Get(L"TargetInstance")->Object()->Get(L"State")), L"Stopped");
  EXPECT_EQ(WmiStringText(*event.Get(L"PreviousInstance")->Object()->Get(L"State")), L"Running");
  // The same content again is no modification.
  m_services->Plug(Service(L"SSH", L"Stopped"));
  m_services->Plug(Service(L"SSH", L"Running"));  // the sentinel
  for (int i = 0; i < 300 && sink->batches.size() < 2; ++i) m_core.Pump(10ms);
  ASSERT_EQ(sink->batches.size(), 2u);
  EXPECT_EQ(WmiStringText(*sink->batches[1][0]->Get(L"PreviousInstance")->Object()->Get(L"State")), L"Stopped");
  m_wmi.Cimv2Services()->CancelAsyncCall(sink);
}

TEST_F(Layer, ABatchOfThreeCreationsPostsThreeMessagesInOrder) {
  Subscribe(kCreate, m_wmi.CreationSink());
  // The pids are deliberately out of order: sorted by key, the names would arrive as b, c, a
  // instead of in the order they were plugged.
  m_procs->PlugAll({Proc(30, L"a"), Proc(10, L"b"), Proc(20, L"c")});
  ASSERT_TRUE(m_core.WaitFor(3, 3s));
  std::vector<CPosted> posted = m_core.Take();
  ASSERT_EQ(posted.size(), 3u);
  const wchar_t* names[] = {L"a", L"b", L"c"};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(posted[i].Object());
    EXPECT_EQ(WmiStringText(*posted[i].Object()->Get(L"Name")), names[i]);
  }
  // Each message owns its own object.
  EXPECT_NE(posted[0].Object(), posted[1].Object());
}

TEST_F(Layer, WithinPollsASourceWithoutChangeSignal) {
  // With the change signal off, only the polling interval can bring the new instance to light.
  auto quiet = std::make_shared<CFixtureProvider>(std::vector<CWmiClassInfo>{{L"Win32_Process", {L"Handle"}}},
                                                  /*signalChanges=*/false);
  // A connection of its own, because the fixture's is already tied to providers that do signal. It
  // still posts to the shared m_core.
  CWmiConnection wmi;
  ASSERT_TRUE(wmi.ConnectWmi(&m_core, {quiet}, {}));
  ASSERT_EQ(wmi.Cimv2Services()->ExecNotificationQueryAsync(
                L"WQL", L"SELECT * FROM __InstanceCreationEvent WITHIN 0.3 WHERE TargetInstance ISA 'Win32_Process'",
                wmi.CreationSink()),
            WBEM_S_NO_ERROR);
  ASSERT_TRUE(wmi.WaitForBaselines(5000));
  const auto start = std::chrono::steady_clock::now();
  quiet->Plug(Proc(7, L"x"));
  ASSERT_TRUE(m_core.WaitFor(1, 3s));
  // The interval is 0.3 seconds, so the limit of 2 seconds leaves ample room for a slow machine
  // yet shows that the fraction in WITHIN is honoured.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Layer, ConditionsOnTheTargetInstanceFilter) {
  auto logs = std::make_shared<CFixtureProvider>(
      std::vector<CWmiClassInfo>{{L"win32_NTLogEvent", {L"Logfile", L"RecordNumber"}}});
  CWmiConnection wmi;
  ASSERT_TRUE(wmi.ConnectWmi(&m_core, {logs}, {}));
  ASSERT_EQ(wmi.Cimv2Services()->ExecNotificationQueryAsync(
                L"WQL",
                L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'win32_NTLogEvent' AND "
                L"TargetInstance.Logfile='System'",
                wmi.CreationSink()),
            WBEM_S_NO_ERROR);
  ASSERT_TRUE(wmi.WaitForBaselines(5000));
  auto entry = [](const wchar_t* log, int record) {
    CWmiObject o(L"Win32_NTLogEvent");
    o.Put(L"Logfile", log);
    o.Put(L"RecordNumber", int32_t(record));
    return o;
  };
  // The same record number in two logs is two entries.
  logs->PlugAll({entry(L"Application", 5), entry(L"System", 5), entry(L"system", 6)});
  ASSERT_TRUE(m_core.WaitFor(2, 3s));
  logs->PlugAll({entry(L"System", 7)});  // the sentinel
  ASSERT_TRUE(m_core.WaitFor(3, 3s));
  std::vector<CPosted> posted = m_core.Take();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].msg, WM_EVENTLOG_EVENT);
  EXPECT_EQ(WmiNumberText(*posted[1].Object()->Get(L"RecordNumber")), L"6");
  EXPECT_EQ(WmiNumberText(*posted[2].Object()->Get(L"RecordNumber")), L"7");
}

TEST_F(Layer, NothingIsPostedBeforeTheMainWindowExists) {
  m_core.SetWindow(false);
  Subscribe(kCreate, m_wmi.CreationSink());
  m_procs->Plug(Proc(11, L"early"));
  // Once the early creation has been offered (and refused), the window comes.
  for (int i = 0; i < 300 && m_core.Refused() == 0; ++i) m_core.Pump(10ms);
  ASSERT_GT(m_core.Refused(), 0u);
  m_core.SetWindow(true);
  m_procs->Plug(Proc(12, L"late"));
  ASSERT_TRUE(m_core.WaitFor(1, 3s));
  std::vector<CPosted> posted = m_core.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(WmiStringText(*posted[0].Object()->Get(L"Name")), L"late");
}

TEST_F(Layer, CancelAsyncCallStopsDelivery) {
  Subscribe(kCreate, m_wmi.CreationSink());
  Subscribe(kDelete, m_wmi.DeletionSink());
  EXPECT_EQ(m_wmi.Cimv2Services()->SubscriptionCount(), 2u);
  m_procs->Plug(Proc(21, L"a"));
  // Without pumping, the batch waits in the queue: the cancel still stops it.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (m_wmi.QueuedBatchesForTests() == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(m_wmi.QueuedBatchesForTests(), 1u);
  EXPECT_EQ(m_wmi.Cimv2Services()->CancelAsyncCall(m_wmi.CreationSink()), WBEM_S_NO_ERROR);
  EXPECT_EQ(m_wmi.Cimv2Services()->CancelAsyncCall(m_wmi.CreationSink()), WBEM_E_NOT_FOUND);
  m_procs->Plug(Proc(22, L"b"));
  // The other sink's subscription still runs; its deletion comes after
  // where the creation would have been.
  m_procs->Unplug(L"Win32_Process", L"21");
  ASSERT_TRUE(m_core.WaitFor(1, 3s));
  const std::vector<CPosted> posted = m_core.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].lParam, 1);
  m_wmi.Cimv2Services()->CancelAsyncCall(m_wmi.DeletionSink());
  EXPECT_EQ(m_wmi.Cimv2Services()->SubscriptionCount(), 0u);
  EXPECT_FALSE(m_procs->HasChangeSignal());
}

TEST_F(Layer, AnUnreadableSourceKeepsItsLastSnapshot) {
  m_procs->Plug(Proc(31, L"a"));
  m_procs->Plug(Proc(33, L"c"));
  Subscribe(kDelete, m_wmi.DeletionSink());
  m_procs->SetAvailable(false);
  const int compared = m_procs->EnumerateCount();
  m_procs->Plug(Proc(32, L"b"));  // a change signal while unreadable
  for (int i = 0; i < 300 && m_procs->EnumerateCount() <= compared; ++i) m_core.Pump(10ms);
  ASSERT_GT(m_procs->EnumerateCount(), compared);
  m_procs->SetAvailable(true);
  // Deletions after it: anything the unreadable pass made would be first.
  m_procs->Unplug(L"Win32_Process", L"31");
  ASSERT_TRUE(m_core.WaitFor(1, 3s));
  m_procs->Unplug(L"Win32_Process", L"32");
  ASSERT_TRUE(m_core.WaitFor(2, 3s));
  const std::vector<CPosted> posted = m_core.Take();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(WmiStringText(*posted[0].Object()->Get(L"Handle")), L"31");
  EXPECT_EQ(WmiStringText(*posted[1].Object()->Get(L"Handle")), L"32");
}

// Three ways to be refused: a query that is no event query, a class without a provider, and a
// query language other than WQL. For the last one only failure is required, not a particular code.
TEST_F(Layer, SubscriptionsThatFailToStart) {
  auto sink = m_wmi.CreationSink();
  CWmiServices* s = m_wmi.Cimv2Services();
  EXPECT_EQ(s->ExecNotificationQueryAsync(L"WQL", L"SELECT * FROM Win32_Process", sink), WBEM_E_INVALID_QUERY);
  EXPECT_EQ(s->ExecNotificationQueryAsync(
                L"WQL", L"SELECT * FROM __InstanceCreationEvent WITHIN 10 WHERE TargetInstance ISA 'Nope'", sink),
            WBEM_E_INVALID_CLASS);
  EXPECT_NE(s->ExecNotificationQueryAsync(L"SQL", kCreate, sink), WBEM_S_NO_ERROR);
  // A refused query must not leave a subscription behind.
  EXPECT_EQ(s->SubscriptionCount(), 0u);
}

// Calls the sinks directly, without a connection. Class names in mixed case must match, while an
// unlisted class and an event without a target object are skipped and do not stop the rest of the
// batch.
TEST(Sinks, MessageTables) {
  CTestCore core;
  CCreationEventSink creation(&core);
  CDeletionEventSink deletion(&core);
  auto event = [](const wchar_t* cls) {
    auto e = std::make_shared<CWmiObject>(L"__InstanceCreationEvent");
    e->Put(L"TargetInstance", CWmiObjectRef(std::make_shared<CWmiObject>(cls)));
    return CWmiObjectRef(e);
  };
  auto noTarget = std::make_shared<CWmiObject>(L"__InstanceCreationEvent");
  noTarget->Put(L"TargetInstance", L"not an object");
  const CWmiObjectRef batch[] = {event(L"win32_process"),  event(L"Win32_USBControllerDevice"),
                                 event(L"WIN32_NTLOGEVENT"), event(L"Win32_Service"),
                                 event(L"Win32_Other"),      CWmiObjectRef(noTarget)};
  creation.Indicate(batch);
  // The same creation events go to the deletion sink. It still posts lParam 1, so the value
  // depends on the sink and not on the class of the event.
  deletion.Indicate(batch);
  std::vector<CPosted> posted = core.Take();
  const std::pair<unsigned, intptr_t> want[] = {
      {WM_PROCESS_EVENT, 0}, {WM_USB_EVENT, 0}, {WM_EVENTLOG_EVENT, 0}, {WM_SERVICE_EVENT, 0},
      {WM_PROCESS_EVENT, 1}, {WM_USB_EVENT, 1}, {WM_SERVICE_EVENT, 1},  // no event-log deletion row
  };
  // Stops the test on a wrong count, which keeps the loop below within the bounds of the expected
  // table.
  ASSERT_EQ(posted.size(), std::size(want));
  for (size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i].msg, want[i].first) << i;
    EXPECT_EQ(posted[i].lParam, want[i].second) << i;
    EXPECT_EQ(posted[i].wParam, 0u);
  }
}

// Builds the 802.11 layout: a length in four bytes, low byte first, then the name and optional
// zero padding. HomeNet with 25 bytes of padding takes 4 + 7 + 25 = 36 bytes. Only the low length
// byte is filled, so names have to stay below 256 bytes.
CWmiBytes SsidBytes(const std::string& name, size_t pad = 0) {
  CWmiBytes b{static_cast<uint8_t>(name.size()), 0, 0, 0};
  for (char c : name) b.push_back(static_cast<uint8_t>(c));
  for (size_t i = 0; i < pad; ++i) b.push_back(0);
  return b;
}

TEST(Sinks, SsidFromBytes) {
  struct {
    CWmiBytes bytes;
    std::wstring text;
  } cases[] = {
      {SsidBytes("HomeNet", 25), L"HomeNet"},
      {SsidBytes(std::string(32, 'x')), std::wstring(32, L'x')},
      {SsidBytes("caf\xC3\xA9"), L"caf\u00E9"},  // UTF-8, as the name is usually sent
      {SsidBytes("caf\xE9"), L"caf\xDCE9"},      // a byte that is not UTF-8 stays one character
      {CWmiBytes{}, L""},
      {CWmiBytes{9, 0, 0, 0, 'a', 'b'}, L"ab"},  // a length beyond the array reads no further
      {CWmiBytes{0xFF, 0x01, 0, 0, 'z'}, L"z"},  // only the low byte of the length counts
  };
  for (const auto& c : cases) {
    // Starts with other text, so the empty case shows that the old content is replaced and not
    // left standing.
    std::wstring text = L"old";
    EXPECT_TRUE(SsidFromBytes(c.bytes, text));
    EXPECT_EQ(text, c.text);
    // and encodes back to the bytes that were sent
    if (c.bytes.size() > 4) {
      // The name ends at the stated length or at the end of the array, whichever comes first: a
      // length of 9 with two bytes present gives 2, and 0xFF with one byte gives 1.
      const size_t n = std::min<size_t>(c.bytes[0], c.bytes.size() - 4);
      EXPECT_EQ(WideToUtf8(text), std::string(c.bytes.begin() + 4, c.bytes.begin() + 4 + long(n)));
    }
  }
}

TEST(Sinks, WlanSinkPostsANewNameAndALeave) {
  CTestCore core;
  CWlanEventSink sink(&core);
  std::wstring current;
  sink.SetCurrentNameTarget(&current);
  // The provider's instance: an access point is set while a join is on its
  // way and while joined; the name shows only once joined.
  auto event = [](const std::string& ssid, bool accessPoint, const wchar_t* adapter = L"wlan0") {
    auto target = std::make_shared<CWmiObject>(L"MSNdis_80211_ServiceSetIdentifier");
    target->Put(L"InstanceName", adapter);
    target->Put(L"Active", CWmiBool::Of(accessPoint));
    target->Put(L"Ndis80211SsId", SsidBytes(ssid));
    auto e = std::make_shared<CWmiObject>(L"__InstanceModificationEvent");
    e->Put(L"TargetInstance", CWmiObjectRef(target));
    return CWmiObjectRef(e);
  };
  auto indicate = [&](std::initializer_list<CWmiObjectRef> events) {
    sink.Indicate(std::vector<CWmiObjectRef>(events));
    return core.Take().size();
  };
  core.SetWindow(false);
  EXPECT_EQ(indicate({event("A", true)}), 0u);
  EXPECT_EQ(current, L"");  // not taken, so not moved forward
  core.SetWindow(true);
  struct {
    std::initializer_list<CWmiObjectRef> events;
    size_t posted;
    const wchar_t* current;
  } steps[] = {
      {{event("A", true), event("Cafe", true)}, 1, L"Cafe"},  // the last name of a batch counts
      {{event("CAFE", true)}, 0, L"Cafe"},                     // the same name in another case
      {{event("", true)}, 0, L"Cafe"},                         // a roam on its way: no change yet
      {{event("Home", true)}, 1, L"Home"},                     // ...and then one change
      {{event("", false, L"wlan1")}, 0, L"Home"},              // another adapter with no network
      {{event("", false)}, 1, L""},                            // left the network: a change
      {{event("", false)}, 0, L""},                            // and only once
      {{event("Cafe", true, L"wlan1")}, 1, L"Cafe"},
      {{event("", false)}, 0, L"Cafe"},  // wlan0 has no network, but the name is wlan1's
      {{event("", false, L"wlan1")}, 1, L""},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(indicate(s.events), s.posted) << WideToUtf8(s.current);
    EXPECT_EQ(current, s.current);
  }
  sink.Indicate(std::vector<CWmiObjectRef>{event("Lab", true)});
  std::vector<CPosted> posted = core.Take();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].msg, WM_WLAN_EVENT);
  EXPECT_EQ(posted[0].wParam, 0u);
  EXPECT_EQ(posted[0].lParam, 0);
}

TEST(Snapshot, AKeyIsTakenOnceAndTheRestRefused) {
  auto proc = [](int pid, const wchar_t* name) { return std::make_shared<CWmiObject>(Proc(pid, name)); };
  CWmiSnapshot snap({proc(1, L"init"), proc(7, L"first"), proc(9, L"other"), proc(7, L"second")}, {L"Handle"});
  EXPECT_EQ(snap.Size(), 3u);
  EXPECT_EQ(snap.Refused(), 1u);
  ASSERT_TRUE(snap.Find(L"7"));
  EXPECT_EQ(WmiStringText(*(*snap.Find(L"7"))->Get(L"Name")), L"first");
  std::vector<std::wstring> walked;
  snap.ForEach([&](const std::wstring& key, const CWmiObjectRef&) { walked.push_back(key); });
  EXPECT_EQ(walked, (std::vector<std::wstring>{L"1", L"7", L"9"}));
}

TEST_F(Layer, DataQueries) {
  m_procs->PlugAll({Proc(1, L"init"), Proc(2, L"kthreadd"), Proc(300, L"bash")});
  CWmiServices* s = m_wmi.Cimv2Services();
  std::vector<CWmiObject> out;
  // The class is written in lower case in the query, but the results carry the provider's
  // spelling.
  ASSERT_EQ(s->ExecQuery(L"WQL", L"SELECT Name FROM win32_process WHERE ProcessId = 300", out), WBEM_S_NO_ERROR);
  ASSERT_EQ(out.size(), 1u);
  // A projection keeps `__CLASS` and the selected properties.
  ASSERT_EQ(out[0].Properties().size(), 2u);
  EXPECT_EQ(out[0].ClassName(), L"Win32_Process");

  std::vector<CWmiValue> names;
  // The helper collects one property from every result. Its return value tells whether a value was
  // found, not whether the query ran.
  ASSERT_TRUE(QueryPropertyList(s, L"SELECT Name FROM win32_process", L"NAME", names));
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(WmiStringText(names[2]), L"bash");
  EXPECT_FALSE(QueryPropertyList(s, L"SELECT Name FROM win32_process WHERE Name = 'none'", L"Name", names));
  // The three names from the previous call must be gone, so the helper clears the list even when
  // nothing matches.
  EXPECT_EQ(names.size(), 0u);
  // Objects without the property leave their element empty.
  EXPECT_FALSE(QueryPropertyList(s, L"SELECT * FROM win32_process", L"Missing", names));
  // One empty element per object keeps positions in step with the results, although the call
  // returns false.
  EXPECT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0].IsEmpty());

  CWmiValue v;
  ASSERT_TRUE(QueryProperty(s, L"SELECT * FROM win32_process", L"name", v));
  EXPECT_EQ(WmiStringText(v), L"bash");  // the last object's value

  // Handle holds text while the condition gives a bare number, and the two still have to compare
  // equal.
  auto first = QueryFirstObject(s, L"select * from win32_process where handle=2");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(WmiStringText(*first->Get(L"Name")), L"kthreadd");
  // No match is reported as a null pointer, so callers must check before they use the object.
  EXPECT_EQ(QueryFirstObject(s, L"select * from win32_process where handle=4"), nullptr);
  // Data queries are not notification queries.
  EXPECT_EQ(s->ExecQuery(L"WQL", kCreate, out), WBEM_E_INVALID_QUERY);
}

}  // namespace

// The test brings its own main because Qt needs an application object before events can be
// delivered. It lives until all tests have run.
int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
