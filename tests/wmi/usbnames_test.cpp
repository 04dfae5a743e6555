// The USB manager's name list read on another thread, as the settings page
// reads it, while device events grow and trim the cache on this one: every
// list read is whole (name and id pairs), and the cache ends at its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "testcore.h"
#include "wmi/providers/provider_sysfs.h"
#include "wmi/usbdevicemgr.h"

namespace {

TEST(UsbNames, ListedOnAnotherThreadWhileEventsChangeTheCache) {
  CTestCore core;
  CUsbDeviceMgr mgr(&core, nullptr);  // no layer: devices are cached unnamed
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, broken{0};
  std::thread reader([&] {
    while (!done) {
      for (const std::wstring& n : mgr.EnumerateNames())
        if (n.rfind(std::wstring(1, kEnumeratedPairSeparator) + L"USB\\\\VID_", 0) != 0) ++broken;
      ++reads;
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (reads == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  constexpr int kEvents = 3000;
  for (int i = 0; i < kEvents; ++i) {
    CWmiObject entity(L"Win32_PnPEntity");
    entity.Put(L"DeviceID", L"USB\\VID_0781&PID_5567\\" + std::to_wstring(i));
    CWmiObject association = UsbControllerDeviceOf(entity, L"HOST", 1);
    mgr.ChangeHandler(i % 3 == 0 ? 1 : 0, &association);
  }
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(broken.load(), 0);
  EXPECT_EQ(mgr.EnumerateNames().size(), CUsbDeviceMgr::kMaxCacheEntries);
}

}  // namespace
