// Ed25519 signatures of the settings files, keys kept in two containers,
// in this process with OpenSSL. The running instance links
// settingssigner_helper.cpp in its place and asks orvane-signer, which
// runs this.
#include "settings/settingssigner.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/fileio.h"
#include "settings/signerpaths.h"
#include "platform/keyfile.h"
#include "platform/paths.h"

namespace {

struct CPkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CPkey = std::unique_ptr<EVP_PKEY, CPkeyFree>;

struct CBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using CBio = std::unique_ptr<BIO, CBioFree>;

struct CMdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using CMdCtx = std::unique_ptr<EVP_MD_CTX, CMdCtxFree>;

// Text that held a private key is wiped before its memory is given back.
class CSecret {
 public:
  CSecret() = default;
  ~CSecret() { Wipe(); }
  CSecret(const CSecret&) = delete;
  CSecret& operator=(const CSecret&) = delete;
  std::string& Text() { return m_text; }
  void Wipe() {
    if (!m_text.empty()) OPENSSL_cleanse(m_text.data(), m_text.size());
    m_text.clear();
  }

 private:
  std::string m_text;
};

constexpr unsigned kPrivateMode = 0600;
constexpr unsigned kPublicMode = 0644;

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Every missing level of `dir`, as the shell creates the common application
// data folder when asked for it.
bool EnsureDirectoryLevels(const std::string& dir, unsigned mode) {
  for (size_t pos = 1; pos <= dir.size(); ++pos)
    if ((pos == dir.size() || dir[pos] == '/') && !EnsureKeyDirectory(dir.substr(0, pos), mode)) return false;
  return !dir.empty();
}

CPkey GenerateKey() { return CPkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")); }

bool IsEd25519(const EVP_PKEY* key) { return key && EVP_PKEY_get_id(key) == EVP_PKEY_ED25519; }

CPkey ParsePrivate(const std::string& pem) {
  CBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  CPkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  return IsEd25519(key.get()) ? std::move(key) : nullptr;
}

CPkey ParsePublic(const std::string& pem) {
  CBio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  CPkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  return IsEd25519(key.get()) ? std::move(key) : nullptr;
}

bool BioText(BIO* bio, std::string& out) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  if (n < 0 || (n > 0 && !data)) return false;
  out.assign(data, static_cast<size_t>(n));
  return true;
}

bool PrivatePem(EVP_PKEY* key, CSecret& out) {
  // The secure-heap BIO clears its buffer when freed.
  CBio bio(BIO_new(BIO_s_secmem()));
  if (!bio) bio.reset(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return false;
  return BioText(bio.get(), out.Text());
}

bool PublicPem(EVP_PKEY* key, std::string& out) {
  CBio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key) != 1) return false;
  return BioText(bio.get(), out);
}

int ErrnoOr(int fallback) { return errno ? errno : fallback; }

// Reads the private key of a container, or creates it when `create` and the
// file is missing. Sets `error` on failure.
CPkey LoadOrCreatePrivate(const std::string& path, bool create, int& error) {
  for (int round = 0; round < 2; ++round) {
    CSecret pem;
    errno = 0;
    switch (ReadKeyFile(path, true, pem.Text())) {
      case KeyFileResult::Ok: {
        CPkey key = ParsePrivate(pem.Text());
        if (!key) error = EINVAL;
        return key;
      }
      case KeyFileResult::Missing:
        if (!create) {
          error = ENOENT;
          return nullptr;
        }
        break;
      case KeyFileResult::Unsafe:
        error = EPERM;
        return nullptr;
      default:
        error = ErrnoOr(EIO);
        return nullptr;
    }
    CPkey key = GenerateKey();
    CSecret fresh;
    if (!key || !PrivatePem(key.get(), fresh)) {
      error = ENOMEM;
      return nullptr;
    }
    errno = 0;
    const KeyFileResult w = WriteKeyFile(path, fresh.Text(), kPrivateMode, false);
    if (w == KeyFileResult::Ok) return key;
    if (w != KeyFileResult::Exists) {
      error = ErrnoOr(EIO);
      return nullptr;
    }
    // Another process published its key first: use that one.
  }
  error = EAGAIN;
  return nullptr;
}

// The public key file of a container, written again from the private key
// when it is missing, unreadable or does not match.
bool EnsurePublicMatches(const std::string& path, EVP_PKEY* priv, int& error) {
  std::string pem;
  if (ReadKeyFile(path, false, pem) == KeyFileResult::Ok) {
    CPkey pub = ParsePublic(pem);
    if (pub && EVP_PKEY_eq(pub.get(), priv) == 1) return true;
  }
  std::string fresh;
  if (!PublicPem(priv, fresh)) {
    error = ENOMEM;
    return false;
  }
  errno = 0;
  if (WriteKeyFile(path, fresh, kPublicMode, true) != KeyFileResult::Ok) {
    error = ErrnoOr(EIO);
    return false;
  }
  return true;
}

constexpr size_t kDigestSize = 64;

// SHA-512 over the path bytes, then the content read block by block: the
// key signs this digest, so a file is read once and never held in memory
// whole. 5 when the file cannot be opened, 2 on a read error.
int DigestSignedData(const std::string& settingsPath, unsigned char (&digest)[kDigestSize]) {
  // A FIFO or a device in the file's place is no settings file.
  const int fd = OpenRegularFile(settingsPath, kMaxSettingsFileBytes, nullptr);
  std::FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return SIGN_CANNOT_OPEN;
  }
  CMdCtx ctx(EVP_MD_CTX_new());
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx.get(), settingsPath.data(), settingsPath.size()) == 1;
  // Large blocks straight from the file: stdio's own buffer would only add a copy.
  std::setvbuf(f, nullptr, _IONBF, 0);
  std::vector<char> block(size_t(1) << 17);
  char* buf = block.data();
  const size_t bufSize = block.size();
  size_t n;
  while (ok && (n = std::fread(buf, 1, bufSize, f)) > 0) ok = EVP_DigestUpdate(ctx.get(), buf, n) == 1;
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return SIGN_IO_ERROR;
  unsigned len = 0;
  if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 || len != kDigestSize) return SIGN_FAILED;
  return SIGN_OK;
}

}  // namespace

struct CSettingsSigner::CKeys {
  CPkey machinePublic;
  CPkey machinePrivate;  // machine signers only
  CPkey userPrivate;     // its public half verifies the per-user file
};

CSettingsSigner::CSettingsSigner() : m_nLastError(EBADF), m_keys(std::make_unique<CKeys>()) {}

CSettingsSigner::CSettingsSigner(CSignerLocation where) : CSettingsSigner() { Reopen(std::move(where)); }

CSettingsSigner::~CSettingsSigner() = default;

bool CSettingsSigner::Reopen(CSignerLocation where) {
  m_where = std::move(where);
  return Reopen();
}

bool CSettingsSigner::Reopen() {
  Release();
  // Only a machine signer may do without a per-user folder: it then holds
  // the machine keys alone (root signing the all-users file for a tool).
  if ((m_where.userDir.empty() && !m_where.machineSigner) || m_where.allUsersDir.empty() ||
      m_where.containerName.empty() ||
      m_where.containerName.find('/') != std::string::npos) {
    m_nLastError = EINVAL;
    return false;
  }
  auto keys = std::make_unique<CKeys>();
  int error = 0;

  const std::string machineDir = MachineContainerDir();
  std::string pem;
  errno = 0;
  switch (ReadKeyFile(machineDir + "/" + kSignerPublicKeyFile, false, pem)) {
    case KeyFileResult::Ok:
      keys->machinePublic = ParsePublic(pem);
      if (!keys->machinePublic) error = EINVAL;
      break;
    case KeyFileResult::Missing: error = m_where.readOnly ? 0 : ENOENT; break;
    case KeyFileResult::Unsafe: error = EPERM; break;
    default: error = ErrnoOr(EIO); break;
  }
  if (!error && m_where.readOnly) {
    int userError = 0;
    keys->userPrivate = LoadOrCreatePrivate(UserContainerDir() + "/" + kSignerPrivateKeyFile, false, userError);
    m_keys = std::move(keys);
    m_nLastError = 0;
    return true;
  }
  if (!error && m_where.machineSigner) {
    keys->machinePrivate = LoadOrCreatePrivate(machineDir + "/" + kSignerPrivateKeyFile, false, error);
    // A public key that does not belong to the private one would make every
    // all-users signature fail for everyone else; CreateContainer mends it.
    if (keys->machinePrivate && EVP_PKEY_eq(keys->machinePrivate.get(), keys->machinePublic.get()) != 1)
      error = EINVAL;
  }

  if (!error && !m_where.userDir.empty()) {
    const std::string userDir = StripSlashes(m_where.userDir);
    const std::string container = UserContainerDir();
    if (!EnsureDirectory(userDir, 0700) || !EnsureKeyDirectory(container, 0700)) {
      error = ErrnoOr(EACCES);
    } else {
      keys->userPrivate = LoadOrCreatePrivate(container + "/" + kSignerPrivateKeyFile, true, error);
      if (keys->userPrivate)
        EnsurePublicMatches(container + "/" + kSignerPublicKeyFile, keys->userPrivate.get(), error);
    }
  }

  if (error) {
    m_nLastError = error;
    return false;
  }
  m_keys = std::move(keys);
  m_nLastError = 0;
  return true;
}

int CSettingsSigner::CreateContainer() {
  const std::string dir = MachineContainerDir();
  int error = 0;
  if (m_where.allUsersDir.empty() || !EnsureDirectoryLevels(StripSlashes(m_where.allUsersDir), 0755) ||
      !EnsureKeyDirectory(dir, 0755)) {
    m_nLastError = m_where.allUsersDir.empty() ? EINVAL : ErrnoOr(EACCES);
    return SIGN_CREATE_FAILED;
  }
  CPkey priv = LoadOrCreatePrivate(dir + "/" + kSignerPrivateKeyFile, true, error);
  if (!priv || !EnsurePublicMatches(dir + "/" + kSignerPublicKeyFile, priv.get(), error)) {
    m_nLastError = error ? error : EIO;
    return SIGN_CREATE_FAILED;
  }
  return SIGN_OK;
}

void CSettingsSigner::Prepare() {}

void CSettingsSigner::Rest() {}

void CSettingsSigner::Release() {
  m_keys = std::make_unique<CKeys>();
  m_nLastError = EBADF;
}

bool CSettingsSigner::UsesMachineKey(const std::string& settingsPath) const {
  return Parent(settingsPath) == StripSlashes(m_where.allUsersDir);
}

int CSettingsSigner::SignFile(const std::string& settingsPath, const std::string& signaturePath) {
  if (!IsOpen()) return SIGN_NOT_OPEN;
  EVP_PKEY* key = UsesMachineKey(settingsPath) ? m_keys->machinePrivate.get() : m_keys->userPrivate.get();
  if (!key) return SIGN_NOT_OPEN;

  unsigned char digest[kDigestSize];
  if (const int rc = DigestSignedData(settingsPath, digest)) return rc;

  unsigned char sig[kSignatureSize];
  size_t sigLen = sizeof sig;
  CMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &sigLen, digest, sizeof digest) != 1 ||
      sigLen != kSignatureSize)
    return SIGN_FAILED;

  // Rewritten in place, not renamed over: running instances watch for a
  // modification of this file to reload the settings.
  std::FILE* f = std::fopen(signaturePath.c_str(), "wb");
  if (!f) return SIGN_CANNOT_CREATE;
  const bool written = std::fwrite(sig, 1, sigLen, f) == sigLen;
  const bool closed = std::fclose(f) == 0;
  return written && closed ? SIGN_OK : SIGN_IO_ERROR;
}

int CSettingsSigner::VerifyFile(const std::string& settingsPath, const std::string& signaturePath) {
  if (!IsOpen()) return SIGN_NOT_OPEN;
  EVP_PKEY* key = UsesMachineKey(settingsPath) ? m_keys->machinePublic.get() : m_keys->userPrivate.get();
  if (!key) return SIGN_NOT_OPEN;

  unsigned char digest[kDigestSize];
  if (const int rc = DigestSignedData(settingsPath, digest)) return rc;

  const int fd = OpenRegularFile(signaturePath, kSignatureSize, nullptr);
  std::FILE* f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return fd < 0 && errno == EFBIG ? SIGN_BAD_SIGNATURE : SIGN_CANNOT_OPEN;
  }
  // One byte more than a signature, so a longer file is seen.
  unsigned char sig[kSignatureSize + 1];
  const size_t n = std::fread(sig, 1, sizeof sig, f);
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return SIGN_IO_ERROR;
  // The file holds exactly one signature; anything else is not one.
  if (n != kSignatureSize) return SIGN_BAD_SIGNATURE;

  CMdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key) != 1) return SIGN_FAILED;
  const int ok = EVP_DigestVerify(ctx.get(), sig, kSignatureSize, digest, sizeof digest);
  if (ok == 1) return SIGN_OK;
  return ok == 0 ? SIGN_BAD_SIGNATURE : SIGN_FAILED;
}
