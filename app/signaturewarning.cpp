// The unsigned-settings warning's text, and the warning without a display.
// The box on a display is the desktop's (app/qtdesktop.cpp).
#include "app/signaturewarning.h"

#include <cstdio>

#include "log/activitylog.h"
#include "platform/textconv.h"

std::wstring SignatureWarningText(const std::vector<std::string>& failedFiles, bool allUsersFailed, bool isAdmin) {
  std::wstring text;
  text += L"One or possibly both of the settings file(s) for this application ";
  text += L"is not correctly signed. This means that the content of the ";
  text += L"settings file(s) has been altered since it was last saved via this application. ";
  text += L"To avoid exposing this computer to a security risk, the application won't start until the ";
  text += L"settings are reviewed and resigned via the UI.\n\n ";
  // Which files, and the way out for a file the user edited by hand.
  if (!failedFiles.empty()) {
    const bool several = failedFiles.size() > 1;
    text += L"Not correctly signed: ";
    for (size_t i = 0; i < failedFiles.size(); ++i) text += (i ? L", " : L"") + Utf8ToWide(failedFiles[i]);
    text += several ? L"\nIf you changed them yourself and trust the change, run \"Orvane -sign\" in a terminal to sign them"
                    : L"\nIf you changed it yourself and trust the change, run \"Orvane -sign\" in a terminal to sign it";
    text += allUsersFailed ? L" (the all-users file as root).\n\n" : L".\n\n";
  }
  if (allUsersFailed && !isAdmin) {
    text += L"You are not running as administrator, so therefore you can't sign the ";
    text += L"global settings file.\n\n";
  }
  text += L"Do you want to proceed to the settings UI to review ";
  text += L"and sign the settins, press Yes. To exit, press No";
  return text;
}

void TellSignatureWarning(const std::wstring& text) {
  const std::string utf8 = WideToUtf8(text);
  std::fprintf(stderr, "%s\n", utf8.c_str());
  std::fflush(stderr);
  LogInfo(text);
}
