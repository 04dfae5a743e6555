// The /proc parsers on arbitrary bytes: stat, cmdline, boot time and the
// whole conversion of one process's files into an instance. Any input gives
// a result; the first byte picks how the rest is split between the files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "wmi/providers/provider_proc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  CProcStat st;
  ParseProcStat(all, st);
  JoinArguments(ParseCmdline(all));
  int64_t boot = 0;
  ParseBootTime(all, boot);
  ExeBaseName(std::string(all));

  if (size == 0) return 0;
  const size_t cut1 = data[0] % (size);
  const size_t cut2 = cut1 + (size - cut1) / 2;
  CProcFiles files;
  files.stat = std::string(all.substr(1, cut1 > 0 ? cut1 - 1 : 0));
  files.cmdline = std::string(all.substr(cut1, cut2 - cut1));
  files.exe = std::string(all.substr(cut2));
  files.haveExe = (data[0] & 1) != 0;
  CWmiObject out(L"Win32_Process");
  ProcessFromFiles(files, boot, 100, out);
  return 0;
}
