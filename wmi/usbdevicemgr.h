// CUsbDeviceMgr: the trigger manager of kind 2 (USBDEVICE). It subscribes to
// creation and deletion events of `Win32_USBControllerDevice` whether or not
// USB rules exist, so that the settings page always knows the last USB
// event. Each event names its device by the id in the association's
// `Dependent` path; the device's name comes from a cache filled at the first
// StartListening and by every device seen since, so that a removed device,
// which can no longer be described, keeps its name.
//
// Device ids are held with every backslash doubled, the form of object paths
// and WQL literals: the cache, "%DEVICEID%", the last-event text and a rule
// that matches on the id (option 0x800) all use it.
#pragma once

#include <QEvent>
#include <QObject>
#include <QPointer>

#include <mutex>
#include <string>
#include <vector>

#include "engine/triggermgr.h"

class CWmiConnection;
class CWmiObject;

// Posted to the settings page when the last USB event changes.
inline constexpr unsigned WM_USB_LAST_EVENT = 0x46E;
QEvent::Type UsbLastEventType();

struct CUsbDeviceEntry {
  std::wstring name;
  std::wstring deviceId;  // doubled backslashes
  bool operator==(const CUsbDeviceEntry&) const = default;
};

// The last USB event, for the settings page: "name - id" and the event code
// (0 inserted, 1 removed; -1 before the first).
struct CUsbLastEvent {
  std::wstring text;
  int code = -1;
};

// The device id in a `Dependent` object path: from the second character
// after the first "=" to the last but one. False without "=" (or too short).
bool DeviceIdFromPath(std::wstring_view path, std::wstring& id);

class CUsbDeviceMgr : public CTriggerMgr {
 public:
  static constexpr int kValueCount = 2;
  static const CKindTable<kValueCount> kTable;
  // Entries kept at most: devices that come and go for days must not grow
  // the cache without end. Devices seen removed go first.
  static constexpr size_t kMaxCacheEntries = 1024;

  CUsbDeviceMgr(COrvaneCore* app, CWmiConnection* wmi);

  bool StartListening() override;
  bool ChangeHandler(int eventCode, CEventPayload* payload) override;
  // "name<TAB>id" in cache order. Safe on any thread (the settings page
  // asks from its fetch thread while events change the cache).
  std::vector<std::wstring> EnumerateNames() override;
  // (name, device id) pairs in cache order: devices present at start-up
  // first, then in the order they were first seen.
  std::vector<CUsbDeviceEntry> EnumerateDevices() const;

  bool IsListening() const { return m_bListening != 0; }
  const CUsbLastEvent& LastEvent() const { return m_lastEvent; }
  // The settings page records itself while it shows the USB kind, and
  // clears itself (null) when it stops.
  void SetLastEventPage(QObject* page) { m_pLastEventPage = page; }

 private:
  struct Entry {
    CUsbDeviceEntry device;
    bool present = true;
  };
  // The cached entry of the id, resolved when new; null when the instance
  // names no USB device.
  Entry* Resolve(const CWmiObject& instance, int eventCode);
  Entry* Find(const std::wstring& id);
  Entry& Append(CUsbDeviceEntry device);

  CWmiConnection* m_pWmi;
  // Changed on the main thread only, always under the lock; read there
  // without it, elsewhere with it.
  mutable std::mutex m_cacheLock;
  std::vector<Entry> m_cache;
  CUsbLastEvent m_lastEvent;
  QPointer<QObject> m_pLastEventPage;
};
