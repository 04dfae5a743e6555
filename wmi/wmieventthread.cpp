// Polling, comparison by key and delivery of notification queries.
#include "wmi/wmieventthread.h"

#include <QMetaObject>

#include <algorithm>
#include <map>
#include <optional>

#include "platform/memory.h"
#include "platform/threadname.h"

namespace {
constexpr int kMinIntervalMs = 50;
// A burst worth giving the heap back after, and the quiet that ends it.
constexpr size_t kTrimAfterChanges = 256;
constexpr std::chrono::milliseconds kTrimQuiet{1000};

// Without a previous object the event lacks PreviousInstance altogether, rather than carrying a
// null one.
CWmiObjectRef MakeEvent(const std::wstring& eventClass, const CWmiObjectRef& target, const CWmiObjectRef& previous) {
  auto event = std::make_shared<CWmiObject>(eventClass);
  event->Put(L"TargetInstance", target);
  if (previous) event->Put(L"PreviousInstance", previous);
  return event;
}
}  // namespace

CWmiEventThread::CWmiEventThread() : m_pDelivery(std::make_unique<QObject>()) {}

CWmiEventThread::~CWmiEventThread() {
  // Cancelling first also takes this object's callback out of the subscribed providers, which
  // could otherwise call Nudge on a destroyed object.
  CancelAll();
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Set under the lock, so the worker cannot test the flag, miss the notification and then go to
    // sleep.
    m_bStop = true;
  }
  m_wake.notify_all();
  // Joined before m_pDelivery goes, because Run posts to that object.
  if (m_thread.joinable()) m_thread.join();
  // Queued invocations die with their receiver.
  m_pDelivery.reset();
}

uint64_t CWmiEventThread::Subscribe(CWqlQuery query, std::shared_ptr<CWmiProvider> provider,
                                    std::wstring providerClass, std::vector<std::wstring> keys,
                                    std::shared_ptr<CWmiEventSink> sink, int intervalMs, const void* owner) {
  auto sub = std::make_shared<Subscription>();
  sub->query = std::move(query);
  sub->provider = provider;
  sub->providerClass = std::move(providerClass);
  sub->keys = std::move(keys);
  sub->sink = std::move(sink);
  sub->interval = std::chrono::milliseconds(std::max(intervalMs, kMinIntervalMs));
  sub->owner = owner;
  // Opened here, on the caller's thread, so that the subscription sees
  // exactly what is written after it was made.
  if (std::unique_ptr<CWmiStream> stream = provider->OpenStream(sub->providerClass)) {
    sub->streamClass = true;
    if (sub->query.eventKind == CWqlEventKind::Creation) sub->stream = std::move(stream);
  }
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    id = sub->id = m_nextId++;
    // Not looked at before its provider's signal is set: a source that
    // starts listening then has heard everything after the first look.
    sub->early = false;
    sub->due = std::chrono::steady_clock::time_point::max();
    m_subs.push_back(sub);
  }
  UpdateSignal(provider);
  {
    std::lock_guard<std::mutex> g(m_lock);
    sub->early = true;
    if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });
  }
  m_wake.notify_all();
  return id;
}

int CWmiEventThread::Cancel(const CWmiEventSink* sink, const void* owner) {
  std::vector<std::shared_ptr<CWmiProvider>> touched;
  int n = 0;
  {
    std::lock_guard<std::mutex> g(m_lock);
    std::erase_if(m_subs, [&](const std::shared_ptr<Subscription>& s) {
      if (s->sink.get() != sink || s->owner != owner) return false;
      // Leaving the list does not stop a batch that holds the record; this flag does, in Run and
      // again in DeliverPending.
      s->cancelled = true;
      touched.push_back(s->provider);
      ++n;
      return true;
    });
  }
  for (const auto& p : touched) UpdateSignal(p);
  return n;
}

void CWmiEventThread::CancelAll() {
  std::vector<std::shared_ptr<Subscription>> all;
  {
    std::lock_guard<std::mutex> g(m_lock);
    all.swap(m_subs);
    for (auto& s : all) s->cancelled = true;
    m_queue.clear();
  }
  for (const auto& s : all) UpdateSignal(s->provider);
}

size_t CWmiEventThread::SubscriptionCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_subs.size();
}

// With no subscriptions this is true at once. On a timeout the result is the condition's value at
// that moment.
bool CWmiEventThread::WaitForBaselines(int timeoutMs) const {
  std::unique_lock<std::mutex> lk(m_lock);
  return m_baselineTaken.wait_for(lk, std::chrono::milliseconds(timeoutMs), [this] {
    return std::all_of(m_subs.begin(), m_subs.end(), [](const auto& s) { return s->baseline; });
  });
}

size_t CWmiEventThread::QueuedBatches() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_queue.size();
}

// Recounts the list instead of keeping a counter, so it must run after the list has changed. The
// callback stays while at least one subscription uses the provider.
void CWmiEventThread::UpdateSignal(const std::shared_ptr<CWmiProvider>& provider) {
  bool used = false;
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (const auto& s : m_subs) used = used || s->provider == provider;
  }
  // Outside the lock: a provider may raise its signal from inside.
  const CWmiProvider* raw = provider.get();
  // The callback captures the raw pointer, so the provider does not own itself through its own
  // signal; Nudge only compares the address.
  if (used) provider->SetChangeSignal([this, raw] { Nudge(raw); });
  else provider->SetChangeSignal({});
}

void CWmiEventThread::Nudge(const CWmiProvider* provider) {
  std::unique_lock<std::mutex> pass(m_passLock, std::defer_lock);
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The provider's own thread compares when every subscription of it is
    // here for the signal alone (with a baseline, not due by its interval)
    // and no pass runs now; else the event thread does.
    const auto now = std::chrono::steady_clock::now();
    bool here = !m_bStop;
    for (const auto& s : m_subs) {
      if (s->provider.get() != provider) continue;
      here = here && s->provider->ComparesOnSignal() && s->baseline && !s->streamClass && s->due > now;
      due.push_back(Due{s, false});
    }
    here = here && !due.empty() && pass.try_lock();
    if (!here) {
      for (Due& d : due) d.sub->early = true;
      due.clear();
    } else {
      for (Due& d : due) d.sub->early = false;
    }
  }
  if (due.empty()) {
    m_wake.notify_all();
    return;
  }
  RunPass(due);
}

void CWmiEventThread::Run() {
  SetCurrentThreadName("wmi-events");
  std::unique_lock<std::mutex> lk(m_lock);
  while (!m_bStop) {
    const auto now = std::chrono::steady_clock::now();
    std::vector<Due> due;
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& s : m_subs) {
      const bool byTime = s->due <= now;
      if (s->early || byTime) {
        s->early = false;
        const auto periods = (now - m_epoch) / s->interval + 1;
        s->due = m_epoch + periods * s->interval;
        due.push_back(Due{s, byTime});
      }
      next = std::min(next, s->due);
    }
    if (due.empty()) {
      const auto trim = TrimDue();
      if (trim <= now) {
        m_nSinceTrim = 0;
        lk.unlock();
        ReleaseFreeHeap();
        lk.lock();
        continue;
      }
      next = std::min(next, trim);
      if (next == std::chrono::steady_clock::time_point::max()) m_wake.wait(lk);
      else m_wake.wait_until(lk, next);
      continue;
    }
    lk.unlock();
    {
      std::lock_guard<std::mutex> pass(m_passLock);
      RunPass(due);
    }
    lk.lock();
  }
}

void CWmiEventThread::RunPass(std::vector<Due>& due) {
  // One snapshot per provider and class for everything due now.
  std::map<std::pair<const CWmiProvider*, std::wstring>, Group> groups;
  for (const Due& d : due) {
    if (d.sub->streamClass) continue;
    Group& group = groups[{d.sub->provider.get(), d.sub->providerClass}];
    group.subs.push_back(d.sub.get());
    group.byTime = group.byTime || d.byTime;
  }
  for (auto& entry : groups) TakeSnapshot(entry.second);
  std::vector<Batch> batches;
  std::vector<std::shared_ptr<Subscription>> baselined;
  size_t changes = 0;
  for (const Due& d : due) {
    const std::shared_ptr<Subscription>& s = d.sub;
    if (s->streamClass) {
      Batch b;
      b.sub = s;
      if (s->stream) ReadStream(*s, b.events);
      if (!s->baseline) baselined.push_back(s);
      if (!b.events.empty()) batches.push_back(std::move(b));
      continue;
    }
    const Group& group = groups.at({s->provider.get(), s->providerClass});
    if (!group.full && !group.moved) continue;  // unreadable: keep the last snapshot
    // Only a pass writes `baseline`, so it reads it without the lock.
    const bool hadBaseline = s->baseline;
    Batch b;
    b.sub = s;
    if (group.moved) CompareDiffs(*s, group.diffs, b.events);
    else Compare(*s, group.full, b.events);
    // A baseline counts whole: reading a large class (every process on a
    // busy machine) leaves as much behind as a burst.
    changes += group.moved ? group.diffs.size() : hadBaseline ? b.events.size() : group.full->Size();
    if (!hadBaseline) baselined.push_back(s);
    if (!b.events.empty()) batches.push_back(std::move(b));
  }

  std::unique_lock<std::mutex> lk(m_lock);
  if (changes) {
    const bool wasDue = m_nSinceTrim >= kTrimAfterChanges;
    m_nSinceTrim += changes;
    m_lastChange = std::chrono::steady_clock::now();
    // A pass on a provider's thread: the event thread's wait learns of it.
    if (!wasDue && m_nSinceTrim >= kTrimAfterChanges) m_wake.notify_all();
  }
  for (auto& s : baselined) s->baseline = true;
  if (!baselined.empty()) m_baselineTaken.notify_all();
  bool queued = false;
  for (Batch& b : batches) {
    if (b.sub->cancelled) continue;
    m_queue.push_back(std::move(b));
    queued = true;
  }
  lk.unlock();
  // m_pDelivery outlives every pass; the call runs on the main thread.
  if (queued) QMetaObject::invokeMethod(m_pDelivery.get(), [this] { DeliverPending(); }, Qt::QueuedConnection);
}

std::chrono::steady_clock::time_point CWmiEventThread::TrimDue() const {
  // Once the main thread has taken the burst's batches as well.
  if (m_nSinceTrim < kTrimAfterChanges || !m_queue.empty() || m_nDelivering)
    return std::chrono::steady_clock::time_point::max();
  return m_lastChange + kTrimQuiet;
}

void CWmiEventThread::TakeSnapshot(Group& group) {
  Subscription& first = *group.subs.front();
  CWmiProvider& provider = *first.provider;
  // The provider's changes can stand in for an enumeration when every
  // subscription is here for a signal alone and compared last against one
  // snapshot that nothing else holds: that snapshot then moves on in place.
  // The changes are those since the previous TakeChanges, so that snapshot
  // must be in step with it (not left behind by an enumeration that failed).
  uint64_t& collection = m_collections[{&provider, first.providerClass}];
  const std::shared_ptr<CWmiSnapshot>& base = first.last;
  bool movable = base && first.keys.size() == 1 && base->Collection() == collection &&
                 base.use_count() == static_cast<long>(group.subs.size());
  movable = movable && !group.byTime;
  for (const Subscription* s : group.subs) movable = movable && s->baseline && s->last == base;
  // Called either way: an enumeration starts the provider's next collection.
  std::vector<CWmiChange> changes;
  const bool took = provider.TakeChanges(first.providerClass, movable ? &changes : nullptr);
  ++collection;
  if (took && movable) {
    group.diffs = base->Apply(changes, first.keys);
    base->SetCollection(collection);
    group.moved = true;
    return;
  }
  std::vector<CWmiObjectRef> objects;
  if (provider.Enumerate(first.providerClass, objects)) {
    group.full = std::make_shared<CWmiSnapshot>(std::move(objects), first.keys);
    group.full->SetCollection(collection);
  }
}

// The first call only stores the snapshot, so instances that already exist are not reported as
// created. Later, keys {1, 2} followed by {2, 3} give a creation for 3 and a deletion for 1.
void CWmiEventThread::Compare(Subscription& sub, const std::shared_ptr<CWmiSnapshot>& current,
                              std::vector<CWmiObjectRef>& events) {
  const bool haveBaseline = sub.baseline && sub.last;  // written by this thread only
  if (haveBaseline) {
    const CWmiSnapshot& before = *sub.last;
    const CWqlEventKind kind = sub.query.eventKind;
    const std::wstring& eventClass = sub.query.eventClass;
    if (kind == CWqlEventKind::Creation || kind == CWqlEventKind::Modification) {
      current->ForEach([&](const std::wstring& key, const CWmiObjectRef& now) {
        const CWmiObjectRef* was = before.Find(key);
        if (kind == CWqlEventKind::Creation && !was) {
          if (WqlMatches(sub.query, *now)) events.push_back(MakeEvent(eventClass, now, nullptr));
        } else if (kind == CWqlEventKind::Modification && was) {
          // Equal pointers settle it without the deep comparison.
          if (*was != now && !(**was == *now) && WqlMatches(sub.query, *now))
            events.push_back(MakeEvent(eventClass, now, *was));
        }
      });
    } else if (kind == CWqlEventKind::Deletion) {
      before.ForEach([&](const std::wstring& key, const CWmiObjectRef& was) {
        if (current->Find(key)) return;
        // The query is tested against the last known state, as no newer one exists.
        if (WqlMatches(sub.query, *was)) events.push_back(MakeEvent(eventClass, was, nullptr));
      });
    }
  }
  sub.last = current;
}

// A missing `before` is a creation and a missing `now` a deletion. Apply has already left out
// equal pairs, so a modification needs no comparison here.
void CWmiEventThread::CompareDiffs(Subscription& sub, const std::vector<CWmiSnapshot::CDiff>& diffs,
                                   std::vector<CWmiObjectRef>& events) {
  // What Compare would find between the snapshot before and after the
  // changes, which `last` now is.
  const CWqlEventKind kind = sub.query.eventKind;
  const std::wstring& eventClass = sub.query.eventClass;
  for (const CWmiSnapshot::CDiff& d : diffs) {
    if (kind == CWqlEventKind::Creation && !d.before) {
      if (WqlMatches(sub.query, *d.now)) events.push_back(MakeEvent(eventClass, d.now, nullptr));
    } else if (kind == CWqlEventKind::Deletion && !d.now) {
      if (WqlMatches(sub.query, *d.before)) events.push_back(MakeEvent(eventClass, d.before, nullptr));
    } else if (kind == CWqlEventKind::Modification && d.before && d.now) {
      if (WqlMatches(sub.query, *d.now)) events.push_back(MakeEvent(eventClass, d.now, d.before));
    }
  }
}

void CWmiEventThread::ReadStream(Subscription& sub, std::vector<CWmiObjectRef>& events) {
  std::vector<CWmiObjectRef> created;
  sub.stream->ReadNew(created);
  for (CWmiObjectRef& now : created)
    if (WqlMatches(sub.query, *now)) events.push_back(MakeEvent(sub.query.eventClass, now, nullptr));
}

void CWmiEventThread::DeliverPending() {
  std::deque<Batch> batches;
  {
    std::lock_guard<std::mutex> g(m_lock);
    batches.swap(m_queue);
    ++m_nDelivering;
  }
  for (Batch& b : batches) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      if (b.sub->cancelled) continue;
    }
    b.sub->sink->Indicate(b.events);
  }
  batches.clear();
  std::lock_guard<std::mutex> g(m_lock);
  --m_nDelivering;
  if (m_nSinceTrim >= kTrimAfterChanges) m_wake.notify_all();
}
