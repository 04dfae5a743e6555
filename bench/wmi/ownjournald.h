// The journal benchmarks run beside a journald of their own
// (tests/support/run-journald), so that nothing reaches the machine's
// journal: started without one, a benchmark starts itself again under it.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

// Returns only when this process runs beside its own journald (or could
// not be started again there: then false).
inline bool RunBesideOwnJournald(int argc, char** argv) {
  if (std::getenv("ORVANE_JOURNALD_PID")) return true;
  std::vector<char*> args{const_cast<char*>(ORVANE_SOURCE_DIR "/tests/support/run-journald")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(args[0], args.data());
  std::perror("run-journald");
  return false;
}
