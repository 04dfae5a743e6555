// CWmiSnapshot: one enumeration of a class as the event thread compares it:
// the instances in enumeration order, the key of each, and where each key
// sits. For a provider that names what changed (CWmiProvider::TakeChanges)
// the changes are applied to the last snapshot in place, so that a change
// signal costs what changed and not a walk over the whole class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "wmi/provider.h"

class CWmiSnapshot {
 public:
  CWmiSnapshot() = default;
  CWmiSnapshot(std::vector<CWmiObjectRef> objects, const std::vector<std::wstring>& keys);

  // An instance that a change touched and whose value moved: `before` null
  // when it is new, `now` null when it is gone.
  struct CDiff {
    CWmiObjectRef before;
    CWmiObjectRef now;
  };
  // Applies the changes of a class with one key, in their order, and
  // returns the differences in that order. An instance equal to the one
  // held keeps the one held. Instances new to the snapshot go to its end.
  std::vector<CDiff> Apply(const std::vector<CWmiChange>& changes, const std::vector<std::wstring>& keys);

  // Which of the provider's change collections the snapshot is in step
  // with (the event thread counts them): changes apply only to a snapshot
  // taken or moved on when the collection now running began.
  uint64_t Collection() const { return m_collection; }
  void SetCollection(uint64_t n) { m_collection = n; }

  // How many instances of the enumeration were refused because an earlier
  // one had their key (a provider's fault: each key names one instance).
  size_t Refused() const { return m_refused; }

  // The instance under a key, or null.
  const CWmiObjectRef* Find(const std::wstring& key) const;
  size_t Size() const { return m_index.size(); }
  // fn(key, instance) for every instance, in order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (size_t i = 0; i < m_objects.size(); ++i)
      if (m_objects[i]) fn(m_keys[i], m_objects[i]);
  }

 private:
  void Compact();

  std::vector<CWmiObjectRef> m_objects;  // null where one was removed since
  std::vector<std::wstring> m_keys;      // parallel to m_objects
  std::unordered_map<std::wstring, size_t> m_index;
  size_t m_removed = 0;
  size_t m_refused = 0;
  uint64_t m_collection = 0;
};
