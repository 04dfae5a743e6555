// The hand-filled provider of the tests.
#include "wmi/providers/provider_fixture.h"

#include <algorithm>

// Keeps a list of instances in memory for tests and serves copies of it through Enumerate. Plug,
// PlugAll and Unplug edit the list under m_lock and, once it is released, call the change signal
// if signalling was enabled at construction. Plugging a key that is already held replaces that
// entry, so a class has at most one instance per key.
CFixtureProvider::CFixtureProvider(std::vector<CWmiClassInfo> classes, bool signalChanges)
    : m_classes(std::move(classes)), m_bSignalChanges(signalChanges) {}

const std::vector<std::wstring>* CFixtureProvider::KeysOf(const std::wstring& className) const {
  for (const CWmiClassInfo& c : m_classes)
    if (WmiNameEquals(c.name, className)) return &c.keys;
  return nullptr;
}

bool CFixtureProvider::Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) {
  std::lock_guard<std::mutex> g(m_lock);
  // Counted before the availability test, so failed attempts show in EnumerateCount too; they
  // leave out untouched.
  ++m_nEnumerations;
  if (!m_bAvailable) return false;
  out.clear();
  for (const CWmiObject& o : m_instances)
    if (WmiNameEquals(o.ClassName(), className)) out.push_back(std::make_shared<CWmiObject>(o));
  return true;
}

void CFixtureProvider::SetChangeSignal(std::function<void()> signal) {
  std::lock_guard<std::mutex> g(m_lock);
  m_signal = std::move(signal);
}

void CFixtureProvider::Plug(CWmiObject instance) {
  std::vector<CWmiObject> one;
  one.push_back(std::move(instance));
  PlugAll(std::move(one));
}

void CFixtureProvider::PlugAll(std::vector<CWmiObject> instances) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (CWmiObject& o : instances) {
      const std::vector<std::wstring>* keys = KeysOf(o.ClassName());
      // An instance of a class not given to the constructor is dropped, though the signal still
      // follows.
      if (!keys) continue;
      const std::wstring key = WmiInstanceKey(o, *keys);
      auto it = std::find_if(m_instances.begin(), m_instances.end(), [&](const CWmiObject& have) {
        return WmiNameEquals(have.ClassName(), o.ClassName()) && WmiInstanceKey(have, *keys) == key;
      });
      if (it != m_instances.end()) *it = std::move(o);
      else m_instances.push_back(std::move(o));
    }
  }
  Signal();
}

void CFixtureProvider::Unplug(const std::wstring& className, const std::wstring& keyText) {
  {
    std::lock_guard<std::mutex> g(m_lock);
    const std::vector<std::wstring>* keys = KeysOf(className);
    if (!keys) return;
    CWmiObject probe(className);
    // The text stands for the first key only. For a class without keys both sides are empty text,
    // so all its instances are removed.
    if (!keys->empty()) probe.Put(keys->front(), keyText);
    const std::wstring key = WmiInstanceKey(probe, *keys);
    std::erase_if(m_instances, [&](const CWmiObject& have) {
      return WmiNameEquals(have.ClassName(), className) && WmiInstanceKey(have, *keys) == key;
    });
  }
  Signal();
}

void CFixtureProvider::SetAvailable(bool available) {
  std::lock_guard<std::mutex> g(m_lock);
  m_bAvailable = available;
}

int CFixtureProvider::EnumerateCount() const {
  std::lock_guard<std::mutex> g(m_lock);
  return m_nEnumerations;
}

bool CFixtureProvider::HasChangeSignal() const {
  std::lock_guard<std::mutex> g(m_lock);
  return static_cast<bool>(m_signal);
}

void CFixtureProvider::Signal() {
  std::function<void()> signal;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // The callback is copied under the lock but runs without it: m_lock is not recursive, so a
    // callback that enumerates this provider on the same thread would otherwise deadlock.
    if (m_bSignalChanges) signal = m_signal;
  }
  if (signal) signal();
}
