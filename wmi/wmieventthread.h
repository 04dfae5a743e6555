// CWmiEventThread: the worker behind every notification query. For each
// subscription it takes a first snapshot of the class (the baseline), then
// at every interval, or early when the provider signals a change, a new one;
// it compares the two by key and turns the differences the query asks for
// into event objects (`TargetInstance`, and `PreviousInstance` for a
// modification). A subscription's batch goes to the main thread through a
// queue and a queued invocation on a main-thread object, where the sink's
// Indicate runs, unless the subscription was cancelled meanwhile.
//
// Subscriptions of one provider and class that fall due together share one
// snapshot; passes of one interval fall due together. When they are due
// only because the provider signalled, and the provider names what changed
// (TakeChanges), the shared snapshot is moved on by those changes and only
// they are compared; their own interval always takes a full one. A provider
// whose signal comes from a thread of its own may have that thread compare
// them at once (ComparesOnSignal), so that its events reach the main thread
// without a wait for the event thread. A provider that cannot be read keeps the last snapshot, so a
// source that goes away for a moment does not report every instance as
// deleted. The thread starts with the first subscription.
//
// After a burst (many changes, then a quiet second) the thread gives the
// heap's free pages back: the events of a burst pile up in the queue faster
// than the main thread delivers them, and the allocator would otherwise
// keep the megabytes they took for good.
//
// A subscription to a stream class (CWmiProvider::OpenStream) compares
// nothing: its creation events are what the stream hands over at each pass;
// its deletion and modification events never come.
#pragma once

#include <QObject>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wmi/provider.h"
#include "wmi/wmieventsink.h"
#include "wmi/wmisnapshot.h"
#include "wmi/wqlparser.h"

class CWmiEventThread {
 public:
  // Construct on the main thread: deliveries run on the constructing thread.
  CWmiEventThread();
  ~CWmiEventThread();
  CWmiEventThread(const CWmiEventThread&) = delete;
  CWmiEventThread& operator=(const CWmiEventThread&) = delete;

  // Main thread. `owner` tags the subscription (its namespace) for Cancel.
  // Returns the subscription id.
  uint64_t Subscribe(CWqlQuery query, std::shared_ptr<CWmiProvider> provider, std::wstring providerClass,
                     std::vector<std::wstring> keys, std::shared_ptr<CWmiEventSink> sink, int intervalMs,
                     const void* owner);
  // Main thread: ends every subscription of the sink under that owner;
  // batches already queued for them are not delivered. Returns how many.
  int Cancel(const CWmiEventSink* sink, const void* owner);
  void CancelAll();
  size_t SubscriptionCount() const;
  // True once every subscription has its baseline (tests wait on it).
  bool WaitForBaselines(int timeoutMs) const;
  // Batches made and not yet delivered (tests wait on it).
  size_t QueuedBatches() const;
  // Delivers queued batches now (also what the queued invocation runs).
  void DeliverPending();

 private:
  struct Subscription {
    uint64_t id = 0;
    CWqlQuery query;
    std::shared_ptr<CWmiProvider> provider;
    std::wstring providerClass;
    std::vector<std::wstring> keys;
    std::shared_ptr<CWmiEventSink> sink;
    std::chrono::milliseconds interval{0};
    const void* owner = nullptr;
    // Under m_lock:
    std::chrono::steady_clock::time_point due;
    bool early = true;  // the baseline is due at once
    bool cancelled = false;
    bool baseline = false;  // written by a pass
    // Under m_passLock: the snapshot of the last comparison, shared by
    // the subscriptions that compared against it.
    std::shared_ptr<CWmiSnapshot> last;
    // Stream classes: set at Subscribe, then read under m_passLock only.
    bool streamClass = false;
    std::unique_ptr<CWmiStream> stream;
  };
  struct Batch {
    std::shared_ptr<Subscription> sub;
    std::vector<CWmiObjectRef> events;
  };

  void Run();
  // A subscription a pass compares, and whether its interval made it due
  // (not only a signal).
  struct Due {
    std::shared_ptr<Subscription> sub;
    bool byTime = false;
  };
  // Compares what is due and queues the batches for the main thread; under
  // m_passLock, without m_lock.
  void RunPass(std::vector<Due>& due);
  // One provider and class of a pass, and what its subscriptions compare.
  struct Group {
    std::vector<Subscription*> subs;
    bool byTime = false;                      // one of them is due by its interval
    std::shared_ptr<CWmiSnapshot> full;       // a new enumeration, or
    std::vector<CWmiSnapshot::CDiff> diffs;  // the changes applied to their `last`
    bool moved = false;                       // (diffs stand)
  };
  void TakeSnapshot(Group& group);
  void Compare(Subscription& sub, const std::shared_ptr<CWmiSnapshot>& current, std::vector<CWmiObjectRef>& events);
  void CompareDiffs(Subscription& sub, const std::vector<CWmiSnapshot::CDiff>& diffs,
                    std::vector<CWmiObjectRef>& events);
  void ReadStream(Subscription& sub, std::vector<CWmiObjectRef>& events);
  void Nudge(const CWmiProvider* provider);
  // Under m_lock: when the heap is next to be given back (max: not due).
  std::chrono::steady_clock::time_point TrimDue() const;
  void UpdateSignal(const std::shared_ptr<CWmiProvider>& provider);

  std::unique_ptr<QObject> m_pDelivery;  // lives on the main thread
  // One pass at a time: the event thread's, or one a provider's signal runs
  // on the provider's thread (CWmiProvider::ComparesOnSignal). Taken before
  // m_lock.
  std::mutex m_passLock;
  // Under m_passLock: TakeChanges calls made per provider and class, each
  // the start of a new collection.
  std::map<std::pair<const CWmiProvider*, std::wstring>, uint64_t> m_collections;
  // Passes fall on a grid of each interval from here, so subscriptions of
  // one class and interval (a creation and a deletion query) always share
  // one snapshot: a process seen starting is seen ending too.
  const std::chrono::steady_clock::time_point m_epoch = std::chrono::steady_clock::now();

  mutable std::mutex m_lock;  // everything below
  mutable std::condition_variable m_wake;
  mutable std::condition_variable m_baselineTaken;
  std::vector<std::shared_ptr<Subscription>> m_subs;
  std::deque<Batch> m_queue;
  // Changes compared since the heap was last given back, and when the last
  // pass that compared any ended.
  size_t m_nSinceTrim = 0;
  std::chrono::steady_clock::time_point m_lastChange;
  int m_nDelivering = 0;  // DeliverPending calls holding batches
  uint64_t m_nextId = 1;
  bool m_bStop = false;
  std::thread m_thread;
};
