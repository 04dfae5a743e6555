// CWmiConnection: the object layer as the kinds see it. Two namespaces,
// "root\CIMV2" and "root\WMI", each a CWmiServices with the providers of its
// classes; the three sinks; and the query operations QueryProperty,
// QueryPropertyList and QueryFirstObject.
//
// ExecQuery answers on the calling thread. ExecNotificationQueryAsync,
// CancelAsyncCall and the sinks' Indicate belong to the main thread; the
// snapshots behind the notifications are taken on the event thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "wmi/provider.h"
#include "wmi/wmieventsink.h"
#include "wmi/wmiobject.h"

class COrvaneCore;
class CWmiEventThread;

class CWmiServices {
 public:
  CWmiServices(std::wstring nameSpace, CWmiEventThread& events);
  CWmiServices(const CWmiServices&) = delete;
  CWmiServices& operator=(const CWmiServices&) = delete;

  const std::wstring& Namespace() const { return m_namespace; }
  void AddProvider(std::shared_ptr<CWmiProvider> provider);

  // A data query. WBEM_E_INVALID_QUERY for a malformed text or an event
  // query, WBEM_E_INVALID_CLASS for a class no provider serves,
  // WBEM_E_FAILED when the provider cannot be read.
  WmiStatus ExecQuery(std::wstring_view language, std::wstring_view query, std::vector<CWmiObject>& out) const;
  // A notification query delivered to the sink until cancelled.
  WmiStatus ExecNotificationQueryAsync(std::wstring_view language, std::wstring_view query,
                                       const std::shared_ptr<CWmiEventSink>& sink);
  // Ends every notification query of the sink on this namespace.
  WmiStatus CancelAsyncCall(const std::shared_ptr<CWmiEventSink>& sink);
  size_t SubscriptionCount() const { return m_nSubscriptions; }
  // Tells the class's provider which instances the subscribers want at
  // once; false when no provider serves the class.
  bool SetInterest(const std::wstring& className, const CWmiInterest& interest) const;

 private:
  struct Served {
    std::shared_ptr<CWmiProvider> provider;
    CWmiClassInfo info;
  };
  const Served* Find(const std::wstring& className) const;

  std::wstring m_namespace;
  CWmiEventThread& m_events;
  std::vector<Served> m_classes;
  std::vector<std::pair<const CWmiEventSink*, int>> m_sinkCalls;
  size_t m_nSubscriptions = 0;
};

class CWmiConnection {
 public:
  CWmiConnection();
  ~CWmiConnection();
  CWmiConnection(const CWmiConnection&) = delete;
  CWmiConnection& operator=(const CWmiConnection&) = delete;

  // Both namespaces with the live providers, and the sinks. Call on the
  // main thread. Succeeds without D-Bus or a journal: then the queries of
  // those classes fail. With userServices (an ordinary user's instance) the
  // services are the user's own manager's as well as the system's.
  bool ConnectWmi(COrvaneCore* app, bool userServices = false);
  // The same with the given providers (tests, benchmarks).
  bool ConnectWmi(COrvaneCore* app, std::vector<std::shared_ptr<CWmiProvider>> cimv2,
                  std::vector<std::shared_ptr<CWmiProvider>> wmi);
  // Shutdown: cancels the sinks' calls (WLAN on root\WMI, creation and
  // deletion on root\CIMV2) and releases sinks and namespaces.
  void Disconnect();
  bool IsConnected() const { return m_pCimv2 != nullptr; }

  CWmiServices* Cimv2Services() const { return m_pCimv2.get(); }
  CWmiServices* WmiServices() const { return m_pWmi.get(); }
  const std::shared_ptr<CWlanEventSink>& WlanSink() const { return m_pWlanSink; }
  const std::shared_ptr<CWmiEventSink>& CreationSink() const { return m_pCreationSink; }
  const std::shared_ptr<CWmiEventSink>& DeletionSink() const { return m_pDeletionSink; }
  // Tests wait for the first snapshots of their subscriptions.
  bool WaitForBaselines(int timeoutMs) const;
  // Notification batches waiting for the main thread.
  size_t QueuedBatchesForTests() const;
  // Delivers the queued notifications now (tests without an event loop).
  void DeliverPending();

 private:
  std::unique_ptr<CWmiEventThread> m_pEvents;
  std::unique_ptr<CWmiServices> m_pCimv2;
  std::unique_ptr<CWmiServices> m_pWmi;
  std::shared_ptr<CWlanEventSink> m_pWlanSink;
  std::shared_ptr<CWmiEventSink> m_pCreationSink;
  std::shared_ptr<CWmiEventSink> m_pDeletionSink;
};

// The single-property query: true when a returned object has the property;
// `out` then holds the value from the last such object. A query that cannot
// be executed writes "Couldn't execute WQL query" and the text to the log.
bool QueryProperty(const CWmiServices* services, std::wstring_view query, std::wstring_view name, CWmiValue& out);
// One element per returned object (empty where the object lacks the
// property); true when any object has it. Failure logs nothing.
bool QueryPropertyList(const CWmiServices* services, std::wstring_view query, std::wstring_view name,
                       std::vector<CWmiValue>& out);
// The first returned object, or null.
std::unique_ptr<CWmiObject> QueryFirstObject(const CWmiServices* services, std::wstring_view query);
