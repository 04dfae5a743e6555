// The containers' directories and the failure texts of CSettingsSigner,
// without the crypto library.
#include "settings/signerpaths.h"

#include "settings/settingssigner.h"

std::string StripSlashes(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

std::string CSettingsSigner::MachineContainerDir() const {
  return StripSlashes(m_where.allUsersDir) + "/" + m_where.containerName;
}

std::string CSettingsSigner::UserContainerDir() const {
  return StripSlashes(m_where.userDir) + "/" + m_where.containerName;
}

const char* CSettingsSigner::SignFailureText(int rc) {
  switch (rc) {
    case SIGN_NOT_OPEN: return "there is no key to sign it with";
    case SIGN_CANNOT_OPEN: return "the file cannot be read";
    case SIGN_CANNOT_CREATE: return "its signature file cannot be written (is the folder read-only?)";
    case SIGN_IO_ERROR: return "a read or write error";
    default: return "signing failed";
  }
}
