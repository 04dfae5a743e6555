// Signal → command for service rules through the real program: our systemd1
// mock on a private bus, an instance with a "Running" and a "Stopped" rule,
// and 40 state changes, each waited for before the next. The delay is from
// the mock's answer to the change request to the start of the rule's
// command (argv_recorder's CLOCK_MONOTONIC stamp). Prints the median, the
// 90th percentile and the worst.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "recorder.h"
#include "systemdmock.h"
#include "tests/support/orvaneprocess.h"

namespace {

long long NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

}  // namespace

int main() {
  using namespace std::chrono_literals;
  constexpr int kChanges = 40;
  CSystemdMock mock;
  if (!mock.Start() || !mock.AddService("orvlat.service", "Latency", "inactive", 0) ||
      !mock.Call("AddServices", "sui", "other", uint32_t{200}, int32_t{4})) {
    fprintf(stderr, "no mock\n");
    return 1;
  }
  COrvaneTree tree;
  std::filesystem::create_directories(tree.UserDir());
  const std::string out = tree.Root() + "/out-";
  {
    std::ofstream ini(tree.UserDir() + "/Settings.ini", std::ios::binary);
    ini << "[GENERAL]\r\nShowTrayIcon=0\r\n[SERVICE]\r\n"
        << "Name1=orvlat\r\nEnterCommand1=" << ARGV_RECORDER_PATH << " " << out << "%PROCESSID%\r\nType1=0\r\n"
        << "Name2=orvlat\r\nEnterCommand2=" << ARGV_RECORDER_PATH << " " << out << "stop-%PROCESSID%-%EXITCODE%\r\n"
        << "Type2=1\r\n";
  }
  if (tree.RunToEnd({"-sign"}) != 0) return 1;
  const pid_t orvane = tree.Start();
  if (!tree.WaitForLog("Initiation done. Waiting for events.", 10s, 1, orvane)) return 1;
  for (int i = 0; i < 2000 && (mock.Calls("Subscribe") == 0 || mock.Calls("ListUnits") == 0); ++i)
    std::this_thread::sleep_for(5ms);

  std::vector<double> ms;
  for (int i = 0; i < kChanges; ++i) {
    const bool start = i % 2 == 0;
    const uint32_t pid = start ? 10000 + i : 0;
    const std::string file = start ? out + std::to_string(pid) : out + "stop-0-0";
    std::filesystem::remove(file);
    const long long t0 = NowNs();
    if (!mock.SetState("orvlat.service", start ? "active" : "inactive", pid)) return 1;
    auto r = WaitForRecordedStart(file, 15s);
    if (!r) {
      fprintf(stderr, "change %d not seen\n", i);
      return 1;
    }
    ms.push_back(static_cast<double>(r->startNs - t0) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  printf("service signal -> command over %d changes (201 services): median %.1f ms, p90 %.1f ms, max %.1f ms\n",
         kChanges, ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
  return 0;
}
