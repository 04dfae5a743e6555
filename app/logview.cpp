// The activity log for people and pipes.
#include "app/logview.h"

#include "log/logtext.h"
#include "platform/filefollow.h"
#include "platform/fileio.h"

namespace {
// Time-out of a wait for the log to change: a net under inotify (a log on a
// file system that does not report changes still shows within it).
constexpr int kFollowWaitMs = 1000;
}  // namespace

bool WantsLogView(const std::vector<std::string>& args, bool& follow) {
  bool wants = false;
  follow = false;
  for (const std::string& a : args) {
    wants = wants || a == "-log" || a == "--log";
    follow = follow || a == "-f" || a == "--follow";
  }
  return wants;
}

int RunLogView(const std::string& logPath, bool follow, std::FILE* out, std::FILE* err) {
  // False once the output is gone (the reader of a pipe ended): then there
  // is nobody to print for.
  auto emit = [out](const std::string& text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
    return !std::ferror(out);
  };
  bool any = false;
  std::string older;
  if (ReadWholeFile(logPath + ".1", older) == ReadResult::Ok) {
    any = true;
    CLogTextDecoder d;
    if (!emit(d.Feed(older) + d.Finish())) return 0;
  }
  CFileFollower file(logPath);
  CLogTextDecoder decoder;
  for (;;) {
    std::string bytes;
    const CFileFollower::Read r = file.ReadNew(bytes);
    if (r == CFileFollower::Read::Missing && !follow) break;
    any = any || r != CFileFollower::Read::Missing;
    std::string text = decoder.Feed(bytes);
    if (r == CFileFollower::Read::Ended) text += decoder.Finish();
    if (!emit(text)) return 0;
    // After the end of a moved file, its successor at once.
    if (r == CFileFollower::Read::Ended) continue;
    if (!follow) break;
    file.Wait(kFollowWaitMs);
  }
  if (!any) {
    std::fprintf(err, "Orvane: there is no activity log at %s yet\n", logPath.c_str());
    return 1;
  }
  emit(decoder.Finish());
  return 0;
}
