// CWmiProvider: the one contract between the object layer and a Linux
// source. A provider serves one or more classes; it enumerates a class's
// instances on request (from the event thread, or from the caller of a
// query) and may raise a change signal when it knows its data moved, so that
// subscriptions compare early instead of waiting for their WITHIN interval.
//
// A class may instead be a stream (journal entries): its instances are only
// ever created, too many to enumerate and compare, so a creation
// subscription opens a stream at the source's tail and is handed what is
// written after that, in order, nothing twice.
//
// Providers must be safe to call from more than one thread: the event
// thread and the main thread's queries may enumerate at the same time.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "wmi/wmiobject.h"

struct CWmiClassInfo {
  std::wstring name;  // as reported in __CLASS
  // The properties that together identify an instance (Win32_Process:
  // Handle; win32_NTLogEvent: Logfile and RecordNumber).
  std::vector<std::wstring> keys;
};

// The identity of an instance under the class's keys: their text forms
// joined by a separator no key holds.
std::wstring WmiInstanceKey(const CWmiObject& instance, const std::vector<std::wstring>& keys);

// One instance that may have changed, as a provider's change tracking names
// it: the text of the class's single key, and the instance now (null when it
// is gone).
struct CWmiChange {
  std::wstring keyText;
  CWmiObjectRef instance;
};

// What a stream class has created since the stream was opened. Used by one
// thread at a time (the event thread); the provider fills it from its own.
class CWmiStream {
 public:
  virtual ~CWmiStream() = default;
  // Appends the instances written since the last call, oldest first.
  virtual void ReadNew(std::vector<CWmiObjectRef>& out) = 0;
};

// What the subscribers of a class want to hear of at once: the instances
// whose `property` has one of `values` (compared without regard to case), or
// every instance when `all`. A provider may tell of the others later, at the
// pace of its poll, but never leaves one out.
struct CWmiInterest {
  bool all = true;
  std::wstring property;
  std::vector<std::wstring> values;
};

class CWmiProvider {
 public:
  virtual ~CWmiProvider() = default;

  virtual std::vector<CWmiClassInfo> Classes() const = 0;
  // All current instances of the class (named as in Classes(), any case),
  // shared and immutable: a provider may hand out the same instance again
  // while the source has not changed it. False when the source cannot be
  // read at all.
  virtual bool Enumerate(const std::wstring& className, std::vector<CWmiObjectRef>& out) = 0;
  // The instance whose single key property has this text, for `key = value`
  // queries (the process lookup by handle); the default enumerates. False
  // when there is none.
  virtual bool Lookup(const std::wstring& className, const std::wstring& keyText, CWmiObject& out);

  // Whether the source can be reached now; a notification query of a class
  // whose source cannot be reached fails, so its kind reports the failure
  // and tries again at its next start.
  virtual bool Reachable(const std::wstring& /*className*/) { return true; }

  // How often a subscription polls at most, in ms: sources without a change
  // signal ask for more than WITHIN; 0 leaves it to WITHIN.
  virtual int PollIntervalMs(const std::wstring& /*className*/) const { return 0; }

  // For a stream class, a stream positioned at the source's tail now (the
  // call returns once later writes will be seen); null for every other
  // class. A stream class whose source cannot be opened gives a stream that
  // stays empty.
  virtual std::unique_ptr<CWmiStream> OpenStream(const std::wstring& /*className*/) { return nullptr; }

  // Called with a callback (any thread may invoke it) while a subscription
  // exists, and with an empty one when the last has gone.
  virtual void SetChangeSignal(std::function<void()> signal) { (void)signal; }
  // True when its signal comes from a thread of its own that may run the
  // comparison of the subscriptions due only by the signal itself (and
  // post their events), so that they do not wait for the event thread to
  // wake: its TakeChanges and Enumerate are then called on that thread,
  // within the signal.
  virtual bool ComparesOnSignal() const { return false; }

  // For a provider whose change signal knows which instances it is about:
  // the instances of the class (one key) that may have changed since the
  // previous call, read again now, in enumeration order. Every call starts a
  // new collection; with `out` null it only does that, before a full
  // enumeration. False when the provider cannot tell (it does not track
  // changes, the first call, or some reports were lost): then only a full
  // enumeration shows the class as it is.
  virtual bool TakeChanges(const std::wstring& /*className*/, std::vector<CWmiChange>* /*out*/) { return false; }

  // Narrows what its change signal is raised for at once (until then:
  // everything). Any thread.
  virtual void SetInterest(const std::wstring& /*className*/, const CWmiInterest& /*interest*/) {}
};
