// argv_recorder: a program for tests to start in place of a real command.
// It writes what it was started with (arguments, environment, working
// directory, session, standard input, open descriptors, and the monotonic
// time at which it began) to the file named by $ARGV_RECORDER_OUT, else by
// its first argument, and exits 0. Every string is written with its length, so bytes
// of any kind (newlines, invalid UTF-8) come back unchanged; the file
// appears at once, complete (written beside, then renamed).
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

extern char** environ;

namespace {

void PutString(std::string& out, const char* key, const std::string& value) {
  out += key;
  out += ' ';
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += '\n';
}

void PutNumber(std::string& out, const char* key, long long n) {
  out += key;
  out += ' ';
  out += std::to_string(n);
  out += '\n';
}

}  // namespace

int main(int argc, char** argv) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long startNs = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;

  const char* outPath = std::getenv("ARGV_RECORDER_OUT");
  if (!outPath || !*outPath) outPath = argc > 1 ? argv[1] : nullptr;
  if (!outPath) return 2;

  std::string rec;
  PutNumber(rec, "t", startNs);
  PutNumber(rec, "pid", getpid());
  PutNumber(rec, "ppid", getppid());
  PutNumber(rec, "sid", getsid(0));
  PutNumber(rec, "pgid", getpgrp());
  const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  PutNumber(rec, "tty", tty >= 0);
  if (tty >= 0) close(tty);
  char buf[PATH_MAX + 1];
  PutString(rec, "cwd", getcwd(buf, sizeof buf) ? buf : "");
  const ssize_t n = readlink("/proc/self/fd/0", buf, PATH_MAX);
  PutString(rec, "stdin", n > 0 ? std::string(buf, size_t(n)) : "");
  // Open descriptors, as "0 1 2": what the starter let the program inherit.
  std::string fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
      if (!fds.empty()) fds += ' ';
      fds += e->d_name;
    }
    closedir(d);
  }
  PutString(rec, "fds", fds);
  PutNumber(rec, "argc", argc);
  for (int i = 0; i < argc; ++i) PutString(rec, "arg", argv[i]);
  long long envc = 0;
  for (char** e = environ; *e; ++e) ++envc;
  PutNumber(rec, "envc", envc);
  for (char** e = environ; *e; ++e) PutString(rec, "env", *e);

  const std::string tmp = std::string(outPath) + ".part." + std::to_string(getpid());
  const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  size_t done = 0;
  while (done < rec.size()) {
    const ssize_t w = write(fd, rec.data() + done, rec.size() - done);
    if (w <= 0) return 3;
    done += size_t(w);
  }
  close(fd);
  return rename(tmp.c_str(), outPath) == 0 ? 0 : 3;
}
