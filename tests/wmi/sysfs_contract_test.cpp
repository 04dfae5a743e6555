// The source contract (source_contract.h) against the USB device source: a
// sysfs tree of the test's making, with uevents sent on the uevent netlink
// family inside a private network namespace, so that no listener of the
// machine hears them.
#include <filesystem>
#include <memory>

#include "source_contract.h"
#include "usbtree.h"
#include "wmi/providers/provider_sysfs.h"

namespace {

namespace fs = std::filesystem;

bool g_privateNetwork = false;

class CPrivateNetworkOnly : public testing::Environment {
 public:
  void SetUp() override {
    if (!g_privateNetwork) GTEST_SKIP() << "needs a private network namespace (root)";
  }
};

class CUsbTreeAdapter {
 public:
  CUsbTreeAdapter() : m_root(fs::path(testing::TempDir()) / ("usbcontract_" + std::to_string(getpid()))) {
    fs::remove_all(m_root);
    const std::string devices = (m_root / "bus/usb/devices").string();
    AddUsbDevice(devices, {"1-1", "0781", "5567", "ABC123", "Flash Drive", std::nullopt, 1});
    m_source = std::make_unique<CSysfsUsbProvider>(m_root.string(), std::vector<std::string>{}, false);
  }
  ~CUsbTreeAdapter() {
    m_source.reset();
    fs::remove_all(m_root);
  }
  CWmiProvider& Provider() { return *m_source; }
  std::wstring Class() const { return L"Win32_PnPEntity"; }
  void Provoke() { SendUsbUevent("add", "1-1"); }
  void BreakPoll() { m_source->BreakMonitorForTests(); }

 private:
  fs::path m_root;
  std::unique_ptr<CSysfsUsbProvider> m_source;
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(UsbTree, SourceContract, CUsbTreeAdapter);

int main(int argc, char** argv) {
  // Before any thread starts, so that every thread is in the namespace.
  g_privateNetwork = EnterPrivateNetwork();
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new CPrivateNetworkOnly);
  return RUN_ALL_TESTS();
}
