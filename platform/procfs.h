// The few reads the process provider and the process monitor make of procfs
// and the clocks; their parsers live above and take the bytes these return.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Reads a whole file of unknown size (procfs reports 0) up to `limit` bytes.
// False when it cannot be opened or read.
bool ReadProcFile(const std::string& path, std::string& out, size_t limit = 1 << 20);
// Target of a symbolic link; false when it cannot be read.
bool ReadSymlink(const std::string& path, std::string& out);
// Entries of `dir` whose names are decimal numbers (the pids of /proc), in
// directory order. False when the directory cannot be read.
bool ListNumericEntries(const std::string& dir, std::vector<int>& out);

// sysconf(_SC_CLK_TCK): the unit of the times in /proc/N/stat.
long ClockTicksPerSecond();
// CLOCK_MONOTONIC in 100-ns units.
uint64_t MonotonicTime100ns();
// The boot clock in clock ticks: the clock of /proc/N/stat's start times.
uint64_t BootClockTicks();
// The wall clock less the boot clock, in ns: it moves only when the wall
// clock is set (and so does the boot time /proc/stat tells).
int64_t WallClockOffsetNs();

// Local civil time of a Unix time and its offset from UTC in minutes.
struct CLocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  long utcOffsetMinutes = 0;
};
bool LocalTimeOf(int64_t unixSeconds, CLocalTime& out);
