// orvane-signer: the running instance's signing keys and signatures, in a
// process of their own (settings/settingssigner_helper.cpp asks it). It
// answers requests on its standard input and output with CSettingsSigner
// in this process, and ends at the end of its input or after a moment
// without a request.
#include <openssl/crypto.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <string>

#include "platform/helperprocess.h"
#include "settings/settingssigner.h"
#include "settings/signerrequest.h"

namespace {

constexpr int kIdleMs = 3000;
// Any Ed25519 public key: decoding one readies the decoders.
constexpr const char kWarmUpKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n"
    "-----END PUBLIC KEY-----\n";

CSignerLocation LocationOf(const CSignerRequest& r) {
  CSignerLocation where;
  where.userDir = r.fields[0];
  where.allUsersDir = r.fields[1];
  where.machineSigner = r.fields[2] == "1";
  where.readOnly = r.fields[3] == "1";
  where.containerName = r.fields[4];
  return where;
}

bool SameLocation(const CSignerLocation& a, const CSignerLocation& b) {
  return a.userDir == b.userDir && a.allUsersDir == b.allUsersDir && a.machineSigner == b.machineSigner &&
         a.readOnly == b.readOnly && a.containerName == b.containerName;
}

CSignerAnswer Answer(CSettingsSigner& signer, const CSignerRequest& r) {
  CSignerAnswer a;
  switch (r.op) {
    case SignerOp::Open:
      if (r.fields.size() != 5) return {SIGN_FAILED, EINVAL};
      a.result = signer.Reopen(LocationOf(r)) ? 1 : 0;
      break;
    case SignerOp::CreateContainer:
      if (r.fields.size() != 5) return {SIGN_FAILED, EINVAL};
      // Made for the location last opened, as in the program itself.
      if (!SameLocation(signer.Location(), LocationOf(r))) signer.Reopen(LocationOf(r));
      a.result = signer.CreateContainer();
      break;
    case SignerOp::Sign:
      if (r.fields.size() != 2) return {SIGN_FAILED, EINVAL};
      a.result = signer.SignFile(r.fields[0], r.fields[1]);
      break;
    case SignerOp::Verify:
      if (r.fields.size() != 2) return {SIGN_FAILED, EINVAL};
      a.result = signer.VerifyFile(r.fields[0], r.fields[1]);
      break;
  }
  a.lastError = signer.LastError();
  return a;
}

}  // namespace

int main() {
  DetachHelper();
  // Ready before the first request, which the instance sends while it
  // starts: the library, the digest, the signature and the key decoders.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA512", nullptr));
  EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, "ED25519", nullptr));
  if (BIO* pem = BIO_new_mem_buf(kWarmUpKey, -1)) {
    EVP_PKEY_free(PEM_read_bio_PUBKEY(pem, nullptr, nullptr, nullptr));
    BIO_free(pem);
  }
  CSettingsSigner signer;
  std::string bytes;
  while (ReadHelperRequest(bytes, kIdleMs)) {
    CSignerRequest request;
    const CSignerAnswer answer = UnpackSignerRequest(bytes, request) ? Answer(signer, request) : CSignerAnswer{SIGN_FAILED, EINVAL};
    if (!WriteHelperAnswer(PackSignerAnswer(answer))) break;
  }
  return 0;
}
