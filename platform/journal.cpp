// The journal through sd_journal_sendv, and the unit detection systemd
// documents for its services (JOURNAL_STREAM, INVOCATION_ID).
#include "platform/journal.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

bool JournalSend(const std::vector<std::string>& fields) {
  std::vector<iovec> iov;
  iov.reserve(fields.size());
  for (const std::string& f : fields) iov.push_back({const_cast<char*>(f.data()), f.size()});
  return !iov.empty() && sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) == 0;
}

namespace {

bool StandardErrorIsJournalStream() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream || !*stream) return false;
  unsigned long long dev = 0, ino = 0;
  if (std::sscanf(stream, "%llu:%llu", &dev, &ino) != 2) return false;
  struct stat st {};
  return fstat(STDERR_FILENO, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace

bool RunningUnderSystemd() {
  if (StandardErrorIsJournalStream()) return true;
  const char* invocation = std::getenv("INVOCATION_ID");
  return invocation && *invocation && isatty(STDERR_FILENO) != 1;
}
