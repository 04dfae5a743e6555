// CWmiProvider: the one contract between the object layer and a Linux
// source. A provider serves one or more classes; it enumerates a class's
// instances on request (from the event thread, or from the caller of a
// query) and may raise a change signal when it knows its data moved, so that
// subscriptions compare early instead of waiting for their WITHIN interval.
//
// Providers must be safe to call from more than one thread: the event
// thread and the main thread's queries may enumerate at the same time.
#pragma once

#include <functional>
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

  // Called with a callback (any thread may invoke it) while a subscription
  // exists, and with an empty one when the last has gone.
  virtual void SetChangeSignal(std::function<void()> signal) { (void)signal; }
};
