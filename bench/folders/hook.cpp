// folders_hook: the command both watchers run in the benchmark. It writes
// the monotonic time at which it started into DIR/<name of FILE>, whole
// (written beside, then renamed), and exits. "folders_hook -a LOG FILE"
// appends FILE and a newline to LOG instead, in one write, so that every
// firing is counted, repeats too.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  if (argc < 3) return 2;
  if (argc == 4 && strcmp(argv[1], "-a") == 0) {
    const std::string line = std::string(argv[3]) + "\n";
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const bool ok = fd >= 0 && write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0) close(fd);
    return ok ? 0 : 3;
  }
  const char* slash = strrchr(argv[2], '/');
  const std::string name = slash ? slash + 1 : argv[2];
  const std::string path = std::string(argv[1]) + "/" + name;
  const std::string tmp = path + ".part";
  const std::string text = std::to_string(ts.tv_sec * 1000000000LL + ts.tv_nsec) + "\n";
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok && rename(tmp.c_str(), path.c_str()) == 0 ? 0 : 3;
}
