// Unit file text of the service host.
#include "svchost/unitfile.h"

namespace {

// True for well-formed UTF-8 without C0 controls or DEL.
bool IsPlainUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if ((c & 0xe0) == 0xc0) len = 2, min = 0x80, cp = c & 0x1f;
    else if ((c & 0xf0) == 0xe0) len = 3, min = 0x800, cp = c & 0x0f;
    else if ((c & 0xf8) == 0xf0) len = 4, min = 0x10000, cp = c & 0x07;
    else return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::string QuoteExecPath(std::string_view programPath) {
  std::string out = "\"";
  for (char c : programPath) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

bool UnitFileText(std::string_view programPath, std::string* text) {
  if (programPath.empty() || programPath[0] != '/' || !IsPlainUtf8(programPath)) return false;
  // KillMode=mixed: on stop systemd signals only the host, which ends
  // Orvane itself (SIGTERM, then SIGKILL after 2 s); the whole group is
  // killed only if something is left after that. Restart=no: the host
  // restarts Orvane, so systemd restarting as well would do it twice.
  *text = "# Written by \"OrvaneSvc -i\"; \"OrvaneSvc -u\" removes it.\n"
          "[Unit]\n"
          "Description=OrvaneSvc\n"
          "After=dbus.service\n"
          "\n"
          "[Service]\n"
          "Type=notify\n"
          "ExecStart=" + QuoteExecPath(programPath) + "\n"
          "KillMode=mixed\n"
          "Restart=no\n"
          "\n"
          "[Install]\n"
          "WantedBy=multi-user.target\n";
  return true;
}
