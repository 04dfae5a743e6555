// CSettingsSigner for the running instance: every key operation is done by
// the helper program orvane-signer beside the program, so the instance
// never maps the crypto library (which cannot be unloaded once loaded) and
// never holds a private key. The helper ends by itself when it has been
// idle a moment; the next operation starts it again and opens the same
// containers first. Linked into Orvane in place of settingssigner.cpp.
#include <cerrno>
#include <utility>

#include "platform/helperprocess.h"
#include "platform/paths.h"
#include "settings/settingssigner.h"
#include "settings/signerrequest.h"

struct CSettingsSigner::CKeys {
  CHelperProcess helper;
  bool opened = false;  // m_where was given to this helper (a new one is given it again)
};

namespace {

bool Ask(CHelperProcess& helper, const CSignerRequest& request, CSignerAnswer& answer) {
  std::string bytes;
  return helper.Ask(PackSignerRequest(request), bytes) && UnpackSignerAnswer(bytes, answer);
}

// The helper beside the program, never one found on a search path.
bool StartHelper(CHelperProcess& helper) {
  if (helper.IsRunning()) return true;
  const std::string dir = ProgramDirectory();
  if (dir.empty() || dir[0] != '/') {
    errno = ENOENT;
    return false;
  }
  return helper.Start(dir + "/" + ORVANE_SIGNER_HELPER);
}

CSignerRequest OpenRequest(const CSignerLocation& where) {
  return {SignerOp::Open,
          {where.userDir, where.allUsersDir, where.machineSigner ? "1" : "0", where.readOnly ? "1" : "0",
           where.containerName}};
}

}  // namespace

CSettingsSigner::CSettingsSigner() : m_nLastError(EBADF), m_keys(std::make_unique<CKeys>()) {}

CSettingsSigner::CSettingsSigner(CSignerLocation where) : CSettingsSigner() { Reopen(std::move(where)); }

CSettingsSigner::~CSettingsSigner() = default;

void CSettingsSigner::Prepare() {
  // Its start and the crypto library's loading overlap the caller's work.
  StartHelper(m_keys->helper);
}

void CSettingsSigner::Rest() { m_keys->helper.Stop(); }

bool CSettingsSigner::Reopen(CSignerLocation where) {
  m_where = std::move(where);
  return Reopen();
}

bool CSettingsSigner::Reopen() {
  CKeys& k = *m_keys;
  k.opened = false;
  if (!StartHelper(k.helper)) {
    m_nLastError = errno ? errno : ENOENT;
    return false;
  }
  CSignerAnswer answer;
  if (!Ask(k.helper, OpenRequest(m_where), answer)) {
    m_nLastError = EPIPE;
    return false;
  }
  m_nLastError = answer.lastError;
  k.opened = true;
  return answer.result == 1;
}

namespace {

// One operation on an open signer; a helper that has ended meanwhile is
// started again and reopens the containers first.
template <typename Signer>
bool Run(Signer& signer, CHelperProcess& helper, bool& opened, const CSignerRequest& request, CSignerAnswer& answer) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!helper.IsRunning() && (!opened || (signer.Reopen(), !signer.IsOpen()))) return false;
    if (Ask(helper, request, answer)) return true;
  }
  return false;
}

}  // namespace

int CSettingsSigner::CreateContainer() {
  CKeys& k = *m_keys;
  // A container is made before it is opened: the helper may need starting.
  if (!StartHelper(k.helper)) {
    m_nLastError = errno ? errno : ENOENT;
    return SIGN_CREATE_FAILED;
  }
  CSignerAnswer answer;
  // The helper takes the location with the request: it may never have
  // opened one.
  CSignerRequest request = OpenRequest(m_where);
  request.op = SignerOp::CreateContainer;
  if (!Ask(k.helper, request, answer)) {
    m_nLastError = EPIPE;
    return SIGN_CREATE_FAILED;
  }
  m_nLastError = answer.lastError;
  k.opened = false;  // Reopen afterwards, as in this process
  return answer.result;
}

void CSettingsSigner::Release() {
  m_keys->helper.Stop();
  m_keys->opened = false;
  m_nLastError = EBADF;
}

namespace {

// Signing or checking one file, on an open signer.
int FileOperation(CSettingsSigner& signer, CSettingsSigner::CKeys& k, SignerOp op, const std::string& settingsPath,
                  const std::string& signaturePath) {
  if (!signer.IsOpen()) return SIGN_NOT_OPEN;
  CSignerAnswer answer;
  if (!Run(signer, k.helper, k.opened, {op, {settingsPath, signaturePath}}, answer)) return SIGN_FAILED;
  return answer.result;
}

}  // namespace

int CSettingsSigner::SignFile(const std::string& settingsPath, const std::string& signaturePath) {
  return FileOperation(*this, *m_keys, SignerOp::Sign, settingsPath, signaturePath);
}

int CSettingsSigner::VerifyFile(const std::string& settingsPath, const std::string& signaturePath) {
  return FileOperation(*this, *m_keys, SignerOp::Verify, settingsPath, signaturePath);
}
