// Redirect pages for local addresses with a fragment or query.
#include "platform/localpage.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "platform/fileio.h"
#include "platform/paths.h"

namespace {

bool IsFileAddressWithTail(const std::string& address) {
  if (address.size() < 5) return false;
  for (size_t i = 0; i < 5; ++i)
    if (static_cast<char>(std::tolower(static_cast<unsigned char>(address[i]))) != "file:"[i]) return false;
  return address.find_first_of("#?") != std::string::npos;
}

// URL text that may stand as it is inside a double-quoted attribute and a
// double-quoted script string ('&' is escaped for the attribute alone).
std::string PageName(const std::string& address) {
  uint64_t hash = 1469598103934665603ull;  // FNV-1a: one page per address
  for (unsigned char c : address) hash = (hash ^ c) * 1099511628211ull;
  char name[64];
  std::snprintf(name, sizeof name, "page-%d-%016llx.html", static_cast<int>(getpid()),
                static_cast<unsigned long long>(hash));
  return name;
}

std::string PagePrefix() { return "page-" + std::to_string(getpid()) + "-"; }

}  // namespace

std::string PercentEncode(std::string_view text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string RedirectPageText(const std::string& address) {
  // The address stays what it is; only what could end the attribute or the
  // script's string is encoded.
  const std::string url = PercentEncode(address, "-._~:/?#=%&+,;@!$()*[]");
  std::string attribute;
  for (char c : url) attribute += c == '&' ? std::string("&amp;") : std::string(1, c);
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" + attribute + "\">\n"
         "<title>Orvane</title></head>\n<body><script>location.replace(\"" + url + "\");</script>\n"
         "<p><a href=\"" + attribute + "\">" + attribute + "</a></p></body></html>\n";
}

std::string OpenableAddress(const std::string& address) {
  if (!IsFileAddressWithTail(address)) return address;
  const std::string dir = InstanceSocketDir(true);
  if (dir.empty()) return {};
  const std::string path = dir + "/" + PageName(address);
  if (!WriteFileAtomic(path, RedirectPageText(address), 0600)) return {};
  return path;
}

void RemoveRedirectPages() {
  const std::string dir = InstanceSocketDir(false);
  if (dir.empty()) return;
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const std::string prefix = PagePrefix();
  while (const dirent* e = readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlink((dir + "/" + e->d_name).c_str());
  closedir(d);
}
