// firing_log: a command for folder tests that records what a firing saw.
// Started as "firing_log LOG TYPE FILE1 [FILE2]", it appends one line to LOG,
// "TYPE<tab>FILE1<tab>FILE2<tab>SIZE1<tab>SIZE2<tab>NS", where SIZEn is the
// size stat() gives for FILEn at that moment (-1 when it does not exist)
// and NS the monotonic time at which it began. One write with O_APPEND, so
// lines of commands running at once never mix.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <string>

namespace {

long long SizeOf(const char* path) {
  struct stat st {};
  if (!*path || stat(path, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

}  // namespace

int main(int argc, char** argv) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (argc < 4) return 2;
  const char* file2 = argc > 4 ? argv[4] : "";
  const std::string line = std::string(argv[2]) + '\t' + argv[3] + '\t' + file2 + '\t' +
                           std::to_string(SizeOf(argv[3])) + '\t' + std::to_string(SizeOf(file2)) + '\t' +
                           std::to_string(static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec) + '\n';
  const int fd = open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  const bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return ok ? 0 : 1;
}
