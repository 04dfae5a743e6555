// Namespaces, the data and notification queries, and the query operations.
#include "wmi/wmiconnection.h"

#include <algorithm>

#include "log/activitylog.h"
#include "wmi/providers/provider_nm.h"
#include "platform/security.h"
#include "platform/textconv.h"
#include "wmi/providers/provider_journal.h"
#include "wmi/providers/provider_proc.h"
#include "wmi/providers/provider_sysfs.h"
#include "wmi/providers/provider_systemd.h"
#include "wmi/wmieventthread.h"
#include "wmi/wqlparser.h"

namespace {
// Returned by both query operations for a language other than WQL, before the text is parsed.
constexpr WmiStatus WBEM_E_INVALID_QUERY_TYPE = static_cast<WmiStatus>(0x80041018);

bool IsWql(std::wstring_view language) { return WmiNameEquals(language, L"WQL"); }

// The object as a projection (`SELECT p1, p2`) returns it: `__CLASS` and
// the selected properties the class has, in the class's order.
CWmiObject Project(CWmiObject&& o, const std::vector<std::wstring>& properties) {
  // An empty list means that no projection was asked for, and the object passes through whole.
  if (properties.empty()) return std::move(o);
  CWmiObject out;
  // The walk follows the object's properties, not the selected ones, so a selected name the object
  // lacks is left out without an error.
  for (const CWmiObject::Property& p : o.Properties()) {
    const bool wanted = WmiNameEquals(p.first, L"__CLASS") ||
                        std::any_of(properties.begin(), properties.end(),
                                    [&](const std::wstring& w) { return WmiNameEquals(w, p.first); });
    if (wanted) out.Put(p.first, p.second);
  }
  return out;
}

// The text of a literal as a key: `handle=1234` and `handle='1234'` both
// name the instance whose Handle is "1234".
bool LiteralKeyText(const CWmiValue& v, std::wstring& out) {
  // A literal that is neither a string nor a 32-bit integer gives no key, and ExecQuery then
  // enumerates the class instead.
  if (const std::wstring* s = v.String()) out = *s;
  else if (v.Int32()) out = WmiNumberText(v);
  else return false;
  return true;
}
}  // namespace

// The event thread is held by reference: it must exist before the namespace is built, and must
// still be there for every subscription and cancellation.
CWmiServices::CWmiServices(std::wstring nameSpace, CWmiEventThread& events)
    : m_namespace(std::move(nameSpace)), m_events(events) {}

void CWmiServices::AddProvider(std::shared_ptr<CWmiProvider> provider) {
  // Each class gets its own entry, and the entries share the provider. Find returns the first
  // match, so if two providers serve the same class, the one added earlier answers.
  for (CWmiClassInfo& info : provider->Classes()) m_classes.push_back(Served{provider, std::move(info)});
}

const CWmiServices::Served* CWmiServices::Find(const std::wstring& className) const {
  for (const Served& s : m_classes)
    if (WmiNameEquals(s.info.name, className)) return &s;
  return nullptr;
}

WmiStatus CWmiServices::ExecQuery(std::wstring_view language, std::wstring_view text,
                                  std::vector<CWmiObject>& out) const {
  if (!IsWql(language)) return WBEM_E_INVALID_QUERY_TYPE;
  CWqlQuery q;
  std::wstring error;
  if (!ParseWql(text, q, error) || q.IsEvent()) return WBEM_E_INVALID_QUERY;
  const Served* served = Find(q.className);
  if (!served) return WBEM_E_INVALID_CLASS;

  std::vector<CWmiObjectRef> found;
  std::wstring keyText;
  // A single equality on the class's only key becomes one Lookup instead of a full enumeration.
  // With Handle as the key, Handle = 1234 is looked up as "1234", while a LIKE or a second
  // condition enumerates.
  if (served->info.keys.size() == 1 && q.conditions.size() == 1 &&
      q.conditions[0].op == CWqlCondition::Op::Equal &&
      WmiNameEquals(q.conditions[0].property, served->info.keys[0]) && LiteralKeyText(q.conditions[0].literal, keyText)) {
    auto one = std::make_shared<CWmiObject>();
    // A key that is not found is no error: the query succeeds with no objects. Only a failed
    // enumeration gives WBEM_E_FAILED.
    if (served->provider->Lookup(served->info.name, keyText, *one)) found.push_back(std::move(one));
  } else if (!served->provider->Enumerate(served->info.name, found)) {
    return WBEM_E_FAILED;
  }
  // Cleared only after the last failure exit, so a failed query leaves the caller's vector as it
  // was.
  out.clear();
  // Conditions are tested on the full object before the projection, so SELECT InstanceName ...
  // WHERE active=true can filter on a property it does not return. Project consumes its argument
  // and therefore gets a copy, leaving the object behind the reference whole.
  for (const CWmiObjectRef& o : found)
    if (WqlMatches(q, *o)) out.push_back(Project(CWmiObject(*o), q.properties));
  return WBEM_S_NO_ERROR;
}

WmiStatus CWmiServices::ExecNotificationQueryAsync(std::wstring_view language, std::wstring_view text,
                                                   const std::shared_ptr<CWmiEventSink>& sink) {
  if (!sink) return WBEM_E_INVALID_PARAMETER;
  if (!IsWql(language)) return WBEM_E_INVALID_QUERY_TYPE;
  CWqlQuery q;
  std::wstring error;
  if (!ParseWql(text, q, error) || !q.IsEvent()) return WBEM_E_INVALID_QUERY;
  const Served* served = Find(q.className);
  if (!served) return WBEM_E_INVALID_CLASS;
  // Checked up front, so that a source that cannot be reached fails the call instead of giving a
  // subscription.
  if (!served->provider->Reachable(served->info.name)) return WBEM_E_FAILED;
  int intervalMs = static_cast<int>(q.withinSeconds * 1000);
  const int hint = served->provider->PollIntervalMs(served->info.name);
  // The provider's hint can only shorten the interval: WITHIN 10 gives 10000 ms, a hint of 2000
  // makes it 2000, a hint of 30000 leaves 10000, and zero or less is ignored.
  if (hint > 0) intervalMs = std::min(intervalMs, hint);
  m_events.Subscribe(std::move(q), served->provider, served->info.name, served->info.keys, sink, intervalMs, this);
  ++m_nSubscriptions;
  // Calls are counted per sink, because one cancellation ends them all and must lower
  // m_nSubscriptions by the same number.
  auto it = std::find_if(m_sinkCalls.begin(), m_sinkCalls.end(), [&](const auto& c) { return c.first == sink.get(); });
  if (it == m_sinkCalls.end()) m_sinkCalls.emplace_back(sink.get(), 1);
  else ++it->second;
  return WBEM_S_NO_ERROR;
}

bool CWmiServices::SetInterest(const std::wstring& className, const CWmiInterest& interest) const {
  const Served* served = Find(className);
  if (!served) return false;
  // The provider receives the class name as it registered it, not as the caller spelled it.
  served->provider->SetInterest(served->info.name, interest);
  return true;
}

WmiStatus CWmiServices::CancelAsyncCall(const std::shared_ptr<CWmiEventSink>& sink) {
  auto it = std::find_if(m_sinkCalls.begin(), m_sinkCalls.end(), [&](const auto& c) { return c.first == sink.get(); });
  if (!sink || it == m_sinkCalls.end()) return WBEM_E_NOT_FOUND;
  // The event thread serves both namespaces; only this namespace's calls
  // of the sink end here.
  m_events.Cancel(sink.get(), this);
  // With three subscriptions of which this sink made two, one remains.
  m_nSubscriptions -= static_cast<size_t>(it->second);
  m_sinkCalls.erase(it);
  return WBEM_S_NO_ERROR;
}

CWmiConnection::CWmiConnection() = default;

CWmiConnection::~CWmiConnection() { Disconnect(); }

bool CWmiConnection::ConnectWmi(COrvaneCore* app, bool userServices) {
  std::vector<std::shared_ptr<CWmiProvider>> cimv2{
      std::make_shared<CProcProvider>(),
      std::make_shared<CSysfsUsbProvider>(),
      userServices ? std::make_shared<CSystemdProvider>(Utf8ToWide(CurrentUserName()))
                   : std::make_shared<CSystemdProvider>(),
      std::make_shared<CJournalProvider>(CanReadSystemJournal()),
  };
  std::vector<std::shared_ptr<CWmiProvider>> wmi{std::make_shared<CNmProvider>()};
  // The two-list overload does the actual setup, so live and supplied providers go through the
  // same steps.
  return ConnectWmi(app, std::move(cimv2), std::move(wmi));
}

bool CWmiConnection::ConnectWmi(COrvaneCore* app, std::vector<std::shared_ptr<CWmiProvider>> cimv2,
                                std::vector<std::shared_ptr<CWmiProvider>> wmi) {
  // Connecting again drops the earlier sinks and namespaces, so pointers obtained from them must
  // be fetched anew.
  Disconnect();
  // Created first because both namespaces keep a reference to it.
  m_pEvents = std::make_unique<CWmiEventThread>();
  m_pCimv2 = std::make_unique<CWmiServices>(L"root\\CIMV2", *m_pEvents);
  m_pWmi = std::make_unique<CWmiServices>(L"root\\WMI", *m_pEvents);
  for (auto& p : cimv2) m_pCimv2->AddProvider(std::move(p));
  for (auto& p : wmi) m_pWmi->AddProvider(std::move(p));
  m_pWlanSink = std::make_shared<CWlanEventSink>(app);
  m_pCreationSink = std::make_shared<CCreationEventSink>(app);
  m_pDeletionSink = std::make_shared<CDeletionEventSink>(app);
  return true;
}

// Calls are cancelled while the sinks, namespaces and event thread all still exist. Every pointer
// is tested, so a second call, or one before any connection, does nothing; a sink without calls
// just returns WBEM_E_NOT_FOUND, which is ignored here.
void CWmiConnection::Disconnect() {
  if (m_pWmi && m_pWlanSink) m_pWmi->CancelAsyncCall(m_pWlanSink);
  if (m_pCimv2 && m_pCreationSink) m_pCimv2->CancelAsyncCall(m_pCreationSink);
  if (m_pCimv2 && m_pDeletionSink) m_pCimv2->CancelAsyncCall(m_pDeletionSink);
  m_pWlanSink.reset();
  m_pCreationSink.reset();
  m_pDeletionSink.reset();
  // The event thread ends (and drops what it still held) before the
  // namespaces that name it go.
  m_pEvents.reset();
  m_pWmi.reset();
  m_pCimv2.reset();
}

// False without a connection, the same answer as a wait that did not succeed.
bool CWmiConnection::WaitForBaselines(int timeoutMs) const { return m_pEvents && m_pEvents->WaitForBaselines(timeoutMs); }

size_t CWmiConnection::QueuedBatchesForTests() const { return m_pEvents ? m_pEvents->QueuedBatches() : 0; }

void CWmiConnection::DeliverPending() {
  if (m_pEvents) m_pEvents->DeliverPending();
}

bool QueryProperty(const CWmiServices* services, std::wstring_view query, std::wstring_view name, CWmiValue& out) {
  std::vector<CWmiObject> objects;
  if (!services || services->ExecQuery(L"WQL", query, objects) != WBEM_S_NO_ERROR) {
    LogInfo(L"Couldn't execute WQL query");
    LogInfo(query);
    return false;
  }
  // There is no early exit, so later objects overwrite earlier ones: with values A and B, out ends
  // as B. If no object has the property, the result is false with nothing logged and out
  // unchanged.
  bool seen = false;
  for (const CWmiObject& o : objects) {
    for (const CWmiObject::Property& p : o.Properties()) {
      if (!WmiNameEquals(p.first, name)) continue;
      out = p.second;
      seen = true;
    }
  }
  return seen;
}

bool QueryPropertyList(const CWmiServices* services, std::wstring_view query, std::wstring_view name,
                       std::vector<CWmiValue>& out) {
  std::vector<CWmiObject> objects;
  if (!services || services->ExecQuery(L"WQL", query, objects) != WBEM_S_NO_ERROR) return false;
  // Sized up front so that out[i] belongs to objects[i]. If the second of three objects lacks the
  // property, out[1] stays empty and the result is still true. A query that returns no objects
  // empties out and gives false.
  out.assign(objects.size(), CWmiValue());
  bool seen = false;
  for (size_t i = 0; i < objects.size(); ++i) {
    for (const CWmiObject::Property& p : objects[i].Properties()) {
      if (!WmiNameEquals(p.first, name)) continue;
      out[i] = p.second;
      seen = true;
    }
  }
  return seen;
}

std::unique_ptr<CWmiObject> QueryFirstObject(const CWmiServices* services, std::wstring_view query) {
  std::vector<CWmiObject> objects;
  // A failed query and an empty result both give null, so the caller cannot tell them apart.
  if (!services || services->ExecQuery(L"WQL", query, objects) != WBEM_S_NO_ERROR || objects.empty()) return nullptr;
  return std::make_unique<CWmiObject>(std::move(objects.front()));
}
