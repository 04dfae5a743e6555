// Unit file text of the service host.
#include "svchost/unitfile.h"

#include "platform/textconv.h"

namespace {

// True for well-formed UTF-8 without C0 controls or DEL.
bool IsPlainUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    const size_t len = Utf8SequenceLength(s, i);
    if (len == 0) return false;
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
