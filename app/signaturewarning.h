// The start-up warning about settings files that are not correctly signed:
// its text, and asking the user whether to review the settings. Without a
// display the text goes to standard error and the log, and the answer is No.
#pragma once

#include <string>
#include <vector>

// The warning text, naming the files that failed and "Orvane -sign"; the
// lines about the global file only when the all-users file failed and the
// user cannot sign it.
std::wstring SignatureWarningText(const std::vector<std::string>& failedFiles, bool allUsersFailed, bool isAdmin);

// Without a display: the text on standard error and in the log.
void TellSignatureWarning(const std::wstring& text);
// True when the user chose to review the settings (Yes, the default);
// without a display, told as above and No. On the desktop's side.
bool AskToReviewSettings(bool hasDisplay, const std::wstring& text);
