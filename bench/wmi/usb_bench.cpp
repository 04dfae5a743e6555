// The USB provider's costs over a sysfs tree of 200 devices built in a
// temporary folder (half name themselves, half are named by usb.ids): the
// first snapshot, and the later ones of the associations the subscriptions
// compare and of the entities the cache is filled from (folders unchanged
// since the last are not read again), and parsing a usb.ids of 20,000
// products, which happens once, on the first device without a name.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/wformat.h"
#include "tests/wmi/usbtree.h"
#include "wmi/providers/provider_sysfs.h"

namespace {

constexpr int kDevices = 200;

std::string HexId(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v & 0xffff);
  return buf;
}

std::string UsbIds(int products) {
  std::string out;
  for (int v = 0; v < products / 10; ++v) {
    out += HexId(unsigned(v)) + "  Vendor " + std::to_string(v) + "\n";
    for (int p = 0; p < 10; ++p) out += "\t" + HexId(unsigned(p)) + "  Product " + std::to_string(p) + "\n";
  }
  return out;
}

struct CTree {
  std::string root;
  CTree() {
    root = "/dev/shm/usb_bench_" + std::to_string(getpid());
    const std::string devices = root + "/bus/usb/devices";
    for (int i = 0; i < kDevices; ++i) {
      CUsbTestDevice d;
      d.port = std::to_string(1 + i / 100) + "-" + std::to_string(1 + (i % 100) / 10) + "." + std::to_string(1 + i % 10);
      d.vendor = HexId(unsigned(i / 10));
      d.product = HexId(unsigned(i % 10));
      d.serial = "SER" + std::to_string(i);
      if (i % 2 == 0) d.productName = "Device " + std::to_string(i);
      AddUsbDevice(devices, d);
      AddUsbInterface(devices, d.port + ":1.0");
    }
    WriteFileBytes(root + "/usb.ids", UsbIds(20000));
  }
  ~CTree() { std::filesystem::remove_all(root); }
};

const CTree& Tree() {
  static const CTree tree;
  return tree;
}

void BM_UsbSnapshot200(benchmark::State& state, const wchar_t* className) {
  CSysfsUsbProvider p(Tree().root, {Tree().root + "/usb.ids"}, false);
  std::vector<CWmiObjectRef> out;
  p.Enumerate(className, out);  // names looked up once
  for (auto _ : state) {
    p.Enumerate(className, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["devices"] = double(out.size());
}
// Every folder read afresh, the names of the database looked up (and
// usb.ids parsed) anew: what the first snapshot costs.
void BM_UsbSnapshot200Cold(benchmark::State& state) {
  std::vector<CWmiObjectRef> out;
  for (auto _ : state) {
    CSysfsUsbProvider p(Tree().root, {Tree().root + "/usb.ids"}, false);
    p.Enumerate(L"Win32_USBControllerDevice", out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["devices"] = double(out.size());
}
BENCHMARK(BM_UsbSnapshot200Cold)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UsbSnapshot200, associations, L"Win32_USBControllerDevice")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_UsbSnapshot200, entities, L"Win32_PnPEntity")->Unit(benchmark::kMicrosecond);

void BM_UsbIdsParse20000(benchmark::State& state) {
  const std::string bytes = UsbIds(20000);
  for (auto _ : state) {
    CUsbIdDatabase db;
    db.Parse(bytes);
    benchmark::DoNotOptimize(db.Size());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_UsbIdsParse20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
