// open/read, readlink, opendir and the clocks for the procfs readers.
#include "platform/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

// Wraps the system calls behind the process readers: whole-file reads, link targets, numeric
// directory listings and clock readings. Text and lists come back through output parameters with a
// bool for success, clock values as plain numbers. No state is kept between calls except the tick
// rate, which ClockTicksPerSecond looks up once and BootClockTicks reuses.
bool ReadProcFile(const std::string& path, std::string& out, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  while (out.size() < limit) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ok = n == 0;
      break;
    }
  }
  // The last read can overshoot: with a limit of 5000, two full reads give 8192 bytes and 5000 are
  // kept. A file cut this way still counts as success.
  if (out.size() > limit) out.resize(limit);
  close(fd);
  return ok;
}

bool ReadSymlink(const std::string& path, std::string& out) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    // readlink does not report truncation, so a result that fills the buffer may be cut and is
    // read again with four times the room, up to 65536 bytes.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      out = std::move(buf);
      return true;
    }
    if (buf.size() >= 65536) return false;
    buf.resize(buf.size() * 4);
  }
}

bool ListNumericEntries(const std::string& dir, std::vector<int>& out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  out.clear();
  while (const dirent* e = readdir(d)) {
    const char* p = e->d_name;
    if (*p < '1' || *p > '9') continue;
    long long n = 0;
    // Testing n before each digit keeps it far from overflowing; a name that is too large, or like
    // "12a", fails the check below.
    for (; *p >= '0' && *p <= '9' && n <= 0x7fffffff; ++p) n = n * 10 + (*p - '0');
    if (*p == '\0' && n <= 0x7fffffff) out.push_back(static_cast<int>(n));
  }
  closedir(d);
  return true;
}

long ClockTicksPerSecond() {
  static const long ticks = [] {
    const long t = sysconf(_SC_CLK_TCK);
    return t > 0 ? t : 100;
  }();
  return ticks;
}

uint64_t MonotonicTime100ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100u;
}

uint64_t BootClockTicks() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  const uint64_t ticks = static_cast<uint64_t>(ClockTicksPerSecond());
  // At 100 ticks a second, 12.345 s gives 1200 + 34 = 1234.
  return static_cast<uint64_t>(ts.tv_sec) * ticks + static_cast<uint64_t>(ts.tv_nsec) * ticks / 1000000000u;
}

int64_t WallClockOffsetNs() {
  timespec wall{}, boot{};
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_BOOTTIME, &boot);
  // The nanosecond difference may be negative and still adds up: 100.2 s less 40.7 s is 60 s minus
  // 0.5 s.
  return (static_cast<int64_t>(wall.tv_sec) - boot.tv_sec) * 1000000000LL + (wall.tv_nsec - boot.tv_nsec);
}

bool LocalTimeOf(int64_t unixSeconds, CLocalTime& out) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  if (!localtime_r(&t, &local)) return false;
  out.year = local.tm_year + 1900;
  out.month = local.tm_mon + 1;
  out.day = local.tm_mday;
  out.hour = local.tm_hour;
  out.minute = local.tm_min;
  out.second = local.tm_sec;
  out.utcOffsetMinutes = local.tm_gmtoff / 60;
  return true;
}
