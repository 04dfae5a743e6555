// CFixtureProvider: a provider whose instances tests put in and take out by
// hand (Plug, Unplug, Modify), for the layer's and the kinds' tests. Every
// change raises the change signal, as a source with its own notifications
// does, unless the test asks for pure WITHIN polling.
#pragma once

#include <mutex>

#include "wmi/provider.h"

class CFixtureProvider : public CWmiProvider {
 public:
  explicit CFixtureProvider(std::vector<CWmiClassInfo> classes, bool signalChanges = true);

  std::vector<CWmiClassInfo> Classes() const override { return m_classes; }
  bool Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) override;
  void SetChangeSignal(std::function<void()> signal) override;

  // Adds the instance, or replaces the one with the same key.
  void Plug(CWmiObject instance);
  // Several changes that the next comparison sees together.
  void PlugAll(std::vector<CWmiObject> instances);
  void Unplug(const std::wstring& className, const std::wstring& keyText);
  // Enumerate fails while unavailable (a source that went away).
  void SetAvailable(bool available);
  int EnumerateCount() const;
  bool HasChangeSignal() const;

 private:
  const std::vector<std::wstring>* KeysOf(const std::wstring& className) const;
  void Signal();

  std::vector<CWmiClassInfo> m_classes;
  bool m_bSignalChanges;
  mutable std::mutex m_lock;  // everything below
  std::vector<CWmiObject> m_instances;
  std::function<void()> m_signal;
  bool m_bAvailable = true;
  int m_nEnumerations = 0;
};
