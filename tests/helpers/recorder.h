// Reading what argv_recorder wrote, for tests that start it as a command.
// ARGV_RECORDER_PATH (a compile definition of the orvane_argv_recorder
// library) is where the program is.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

struct CRecordedStart {
  long long startNs = 0;  // CLOCK_MONOTONIC when main began
  long long pid = 0, ppid = 0, sid = 0, pgid = 0;
  bool tty = false;  // it has a controlling terminal
  std::string cwd;
  std::string stdinTarget;
  std::string fds;  // open descriptors, "0 1 2"
  std::vector<std::string> argv;
  std::vector<std::string> env;

  // The value of NAME in the environment, if set.
  std::optional<std::string> Env(const std::string& name) const {
    for (const auto& e : env)
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
        return e.substr(name.size() + 1);
    return std::nullopt;
  }
};

// Parses a record; nullopt when the file is missing or malformed.
inline std::optional<CRecordedStart> ReadRecordedStart(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CRecordedStart r;
  size_t pos = 0;
  bool ok = true;
  auto key = [&](const char* want) {
    const std::string k = std::string(want) + ' ';
    if (s.compare(pos, k.size(), k) != 0) return ok = false;
    pos += k.size();
    return true;
  };
  auto number = [&](const char* want) -> long long {
    if (!key(want)) return 0;
    const size_t nl = s.find('\n', pos);
    if (nl == std::string::npos) return ok = false, 0;
    const long long v = std::atoll(s.substr(pos, nl - pos).c_str());
    pos = nl + 1;
    return v;
  };
  auto string = [&](const char* want) -> std::string {
    if (!key(want)) return {};
    const size_t colon = s.find(':', pos);
    if (colon == std::string::npos) return ok = false, std::string();
    const size_t len = std::strtoull(s.substr(pos, colon - pos).c_str(), nullptr, 10);
    if (colon + 1 + len + 1 > s.size()) return ok = false, std::string();
    std::string v = s.substr(colon + 1, len);
    pos = colon + 1 + len + 1;
    return v;
  };
  r.startNs = number("t");
  r.pid = number("pid");
  r.ppid = number("ppid");
  r.sid = number("sid");
  r.pgid = number("pgid");
  r.tty = number("tty") != 0;
  r.cwd = string("cwd");
  r.stdinTarget = string("stdin");
  r.fds = string("fds");
  const long long argc = number("argc");
  for (long long i = 0; ok && i < argc; ++i) r.argv.push_back(string("arg"));
  const long long envc = number("envc");
  for (long long i = 0; ok && i < envc; ++i) r.env.push_back(string("env"));
  if (!ok) return std::nullopt;
  return r;
}

// Waits until the record exists (the recorder renames it into place whole).
inline std::optional<CRecordedStart> WaitForRecordedStart(const std::string& path,
                                                           std::chrono::milliseconds timeout =
                                                               std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto r = ReadRecordedStart(path)) return r;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
