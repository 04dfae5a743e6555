// Signing and checking the settings files for the application core: the
// start-up check, signing after a save, and the reload guard that the
// built-in folder rules consult when a signature file changes.
#include "engine/orvanecore.h"

#include <sys/stat.h>

#include "platform/paths.h"
#include "platform/textconv.h"

namespace {

// Anything in the file's place counts: a FIFO or a device there is not a
// missing file but one that fails its check.
bool FileExists(const std::wstring& path) {
  struct stat st{};
  return lstat(WideToUtf8(path).c_str(), &st) == 0;
}

}  // namespace

bool COrvaneCore::OpenSigner() {
  CSignerLocation where;
  where.userDir = WideToUtf8(m_userDir);
  where.allUsersDir = WideToUtf8(m_allUsersDir);
  where.machineSigner = m_bIsAdmin;
  return m_signer.Reopen(std::move(where));
}

COrvaneCore::CSignatureCheck COrvaneCore::CheckSignatures() {
  CSignatureCheck check;
  if (FileExists(m_userIni))
    check.userOk = m_signer.VerifyFile(WideToUtf8(m_userIni), WideToUtf8(m_userSig)) == SIGN_OK;
  if (FileExists(m_allUsersIni))
    check.allUsersOk = m_signer.VerifyFile(WideToUtf8(m_allUsersIni), WideToUtf8(m_allUsersSig)) == SIGN_OK;
  return check;
}

bool COrvaneCore::SignSettingsFile(const std::string& iniPath) {
  return m_signer.SignFile(iniPath, iniPath + ".sig") == SIGN_OK;
}

bool COrvaneCore::IsReloadAllowed(const std::wstring& /*changedDirectory*/) {
  // Whichever folder changed, both files are checked as at start-up: a
  // signature file written again with its old bytes must not bring in a
  // Settings.ini changed behind the program's back, in either folder.
  const CSignatureCheck check = CheckSignatures();
  if (check.userOk && check.allUsersOk) return true;
  ReportReloadRefused(check);
  return false;
}
