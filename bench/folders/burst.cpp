// folders_burst: a burst of files under one watched folder. The directory
// watcher watches an empty folder with its subfolders; then FOLDERS folders
// are made in it, FILES files spread over them, as fast as one thread can.
// Every file must be reported added exactly once (as the kernel's record
// came, by the scan of its new folder, or by the rescan after the kernel's
// queue overflowed); the handler counts them on the worker's thread, as a
// folder rule's handler takes them there. Reported: the time the burst took
// and until the last file was reported, files lost and reported twice, peak
// resident memory (VmHWM), and the anonymous memory the watcher holds per
// watched file once the burst is over (before and after the allocator's
// free pages are given back). Commands are not started: a million of them
// would measure process creation, which folders_bench does.
//
// Usage: folders_burst [FILES (1000000)] [FOLDERS (10000)] [DIR ($TMPDIR or /tmp)]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/orvanecore.h"
#include "folders/dirwatcher.h"
#include "platform/memory.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return atol(line.c_str() + n + 1);
  return 0;
}

// Nothing reaches the main thread but the watch's start.
class CDropCore : public COrvaneCore {
 public:
  bool PostMessage(unsigned, uintptr_t, intptr_t, std::unique_ptr<CEventPayload>) override { return true; }
};

std::string FolderName(int d) {
  char b[16];
  snprintf(b, sizeof b, "d%05d", d);
  return b;
}
std::string FileName(int f) {
  char b[16];
  snprintf(b, sizeof b, "f%06d", f);
  return b;
}

class CCounter : public CChangeHandler {
 public:
  CCounter(std::string root, int folders, int perFolder)
      : m_root(std::move(root)), m_nPer(perFolder), m_hits(size_t(folders) * size_t(perFolder), 0) {}

  bool TakeOnWatcherThread(int kind, const std::string& path, const std::string&) override {
    if (kind != NOTICE_ADDED) {
      ++m_nOther;
      return true;
    }
    int d = -1, f = -1;
    if (path.size() > m_root.size() && sscanf(path.c_str() + m_root.size(), "/d%d/f%d", &d, &f) == 2 && d >= 0 &&
        f >= 0 && f < m_nPer && size_t(d) * m_nPer + f < m_hits.size()) {
      uint8_t& h = m_hits[size_t(d) * m_nPer + f];
      if (h == 0) ++m_nDistinct;
      else ++m_nRepeats;
      if (h < 255) ++h;
    } else if (path.find("/f") == std::string::npos) {
      ++m_nFolders;
    } else {
      ++m_nOther;
    }
    return true;
  }

  const std::string m_root;
  const int m_nPer;
  std::vector<uint8_t> m_hits;  // worker's thread while the watch runs
  std::atomic<size_t> m_nDistinct{0}, m_nRepeats{0}, m_nFolders{0}, m_nOther{0};
};

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? atoi(argv[1]) : 1000000;
  const int folders = argc > 2 ? atoi(argv[2]) : 10000;
  const char* tmp = getenv("TMPDIR");
  const std::string base = argc > 3 ? argv[3] : (tmp && *tmp ? tmp : "/tmp");
  if (files <= 0 || folders <= 0 || files % folders != 0) {
    fprintf(stderr, "folders_burst: FILES must be a multiple of FOLDERS\n");
    return 2;
  }
  const int per = files / folders;
  std::string tmpl = base + "/orvane-burst-XXXXXX";
  if (!mkdtemp(tmpl.data())) return 1;
  const std::string root = tmpl + "/w";
  mkdir(root.c_str(), 0755);

  CCounter counter(root, folders, per);
  const long rssStart = StatusKb("VmRSS");
  CDropCore core;
  CDirWatcher watcher(&core);
  if (const int err = watcher.Watch(root, FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, &counter, true)) {
    fprintf(stderr, "folders_burst: watch failed (%d)\n", err);
    return 1;
  }
  ReleaseFreeHeap();
  const long anonWatching = StatusKb("RssAnon");

  const auto start = Clock::now();
  for (int d = 0; d < folders; ++d) {
    const std::string dir = root + "/" + FolderName(d);
    if (mkdir(dir.c_str(), 0755) != 0) return 1;
    for (int f = 0; f < per; ++f) {
      const int fd = open((dir + "/" + FileName(f)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) return 1;
      close(fd);
    }
  }
  const double made = Seconds(start);
  // Bounded: a rescan of the whole tree may be due at the end.
  const double bound = 120 + files / 5000.0;
  while (counter.m_nDistinct < size_t(files) && Seconds(start) < bound)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double reported = Seconds(start);
  // A file made after the burst, reported after anything the burst still
  // had queued: repeats would have come by then.
  const std::string sentinel = root + "/" + FolderName(0) + "/" + FileName(per);
  const size_t othersBefore = counter.m_nOther;
  close(open(sentinel.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  while (counter.m_nOther == othersBefore && Seconds(start) < bound + 30)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long hwm = StatusKb("VmHWM");
  const long anonAfter = StatusKb("RssAnon");
  ReleaseFreeHeap();
  const long anonTrimmed = StatusKb("RssAnon");
  watcher.UnwatchAll();

  size_t lost = 0;
  for (uint8_t h : counter.m_hits) lost += h == 0;
  printf("files %d in %d folders: made in %.1f s (%.0f files/s), all reported after %.1f s\n", files, folders, made,
         files / made, reported);
  printf("reported %zu, lost %zu, reported twice or more %zu; folders reported %zu of %d; other reports %zu\n",
         size_t(counter.m_nDistinct), lost, size_t(counter.m_nRepeats), size_t(counter.m_nFolders), folders,
         size_t(counter.m_nOther) - 1);
  printf("peak RSS (VmHWM) %ld kB (%ld kB at the start)\n", hwm, rssStart);
  printf("anonymous memory held for the watched tree: %ld kB after the burst (%.0f bytes per watched file), "
         "%ld kB once free pages are given back (%.0f bytes per watched file)\n",
         anonAfter - anonWatching, (anonAfter - anonWatching) * 1024.0 / files, anonTrimmed - anonWatching,
         (anonTrimmed - anonWatching) * 1024.0 / files);
  fflush(stdout);
  const auto removing = Clock::now();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  printf("tree removed in %.1f s\n", Seconds(removing));
  return lost == 0 && counter.m_nRepeats == 0 ? 0 : 1;
}
