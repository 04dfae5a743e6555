// The sinks that receive the asynchronous notifications of the object layer
// and hand each event to the main window as a posted message.
//
// CWmiEventSink is the base: its Indicate and SetStatus do nothing. The
// creation and deletion sinks post the row of their message table whose
// class equals the event's TargetInstance `__CLASS`, with a copy of the
// TargetInstance as the message's payload; the WLAN sink posts one
// WM_WLAN_EVENT per batch that brings a new network name. Indicate runs on
// the main thread; posting without a main window drops the event.
//
// Sinks are shared (std::shared_ptr) between the application, which holds
// one reference, and the subscriptions that use them.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "engine/orvanecore.h"
#include "wmi/wmiobject.h"

using WmiStatus = int32_t;
constexpr WmiStatus WBEM_S_NO_ERROR = 0;
constexpr WmiStatus WBEM_E_FAILED = static_cast<WmiStatus>(0x80041001);
constexpr WmiStatus WBEM_E_NOT_FOUND = static_cast<WmiStatus>(0x80041002);
constexpr WmiStatus WBEM_E_INVALID_PARAMETER = static_cast<WmiStatus>(0x80041008);
constexpr WmiStatus WBEM_E_INVALID_CLASS = static_cast<WmiStatus>(0x80041010);
constexpr WmiStatus WBEM_E_INVALID_QUERY = static_cast<WmiStatus>(0x80041017);

class CWmiEventSink {
 public:
  virtual ~CWmiEventSink() = default;
  // One batch of event objects, in the order the comparison found them.
  virtual WmiStatus Indicate(std::span<const CWmiObjectRef> objects);
  virtual WmiStatus SetStatus(long flags, WmiStatus result, const std::wstring& text, const CWmiObject* object);
};

// One row of a sink's message table.
struct CSinkRow {
  const wchar_t* className;
  unsigned msg;
  intptr_t lParam;
};

class CTargetInstanceSink : public CWmiEventSink {
 public:
  WmiStatus Indicate(std::span<const CWmiObjectRef> objects) override;

 protected:
  CTargetInstanceSink(COrvaneCore* app, std::span<const CSinkRow> rows) : m_pApp(app), m_rows(rows) {}

 private:
  COrvaneCore* m_pApp;
  std::span<const CSinkRow> m_rows;
};

class CCreationEventSink : public CTargetInstanceSink {
 public:
  explicit CCreationEventSink(COrvaneCore* app);
};

class CDeletionEventSink : public CTargetInstanceSink {
 public:
  explicit CDeletionEventSink(COrvaneCore* app);
};

class CWlanEventSink : public CWmiEventSink {
 public:
  explicit CWlanEventSink(COrvaneCore* app) : m_pApp(app) {}
  WmiStatus Indicate(std::span<const CWmiObjectRef> objects) override;
  // The WLAN manager's current network name, which the sink moves forward;
  // until one is set the sink keeps its own.
  void SetCurrentNameTarget(std::wstring* name) { m_pCurrentName = name ? name : &m_ownName; }

 private:
  COrvaneCore* m_pApp;
  std::wstring m_ownName;
  std::wstring* m_pCurrentName = &m_ownName;
  std::wstring m_strCurrentInstance;  // the adapter whose name the sink set last
};

// The 802.11 network name of an `Ndis80211SsId` byte array: a 32-bit length
// (its low byte used) and the name's bytes from the fifth on, decoded as
// UTF-8, where every byte that is not part of a UTF-8 character is one
// character of its own (the lossless decoding of platform/textconv.h).
// Always true; bytes beyond the array are never read.
bool SsidFromBytes(const CWmiBytes& bytes, std::wstring& text);
