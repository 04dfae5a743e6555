// CSettingsSigner: signs the settings files and checks their signatures, so
// that a rule cannot be slipped into a settings file behind the program's
// back. Ed25519 over the SHA-512 digest of the file's path bytes followed by
// its content (one pass over the file, however large); the signature file
// ("Settings.ini.sig") holds the 64 signature bytes alone.
//
// Keys live in two containers, directories named after the container name
// that hold "signature.key" (PKCS#8 PEM, 0600) and "signature.pub" (0644):
// the machine container in the all-users settings directory, created by root
// only, signs the all-users file and every user verifies with its public key;
// the per-user container in the per-user settings directory, created on first
// use, signs and verifies that user's file. A file in the all-users directory
// is handled with the machine keys, any other with the per-user keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>

constexpr const char* kSignerContainerName = "{6D28BDD7-E555-84cc-8AAE-65BE20E257D2}";
constexpr const char* kSignerPrivateKeyFile = "signature.key";
constexpr const char* kSignerPublicKeyFile = "signature.pub";
constexpr size_t kSignatureSize = 64;

// Results of SignFile and VerifyFile.
enum : int {
  SIGN_OK = 0,
  SIGN_NOT_OPEN = 1,         // no key for this file
  SIGN_IO_ERROR = 2,         // read or write error
  SIGN_CREATE_FAILED = 3,    // CreateContainer only
  SIGN_BAD_SIGNATURE = 4,    // the signature does not match
  SIGN_CANNOT_OPEN = 5,      // a file cannot be opened
  SIGN_CANNOT_CREATE = 6,    // the signature file cannot be created
  SIGN_FAILED = 7,           // anything else
};

struct CSignerLocation {
  std::string userDir;      // per-user settings directory; a machine signer may leave it empty

  std::string allUsersDir;  // all-users settings directory
  bool machineSigner = false;  // also open the machine private key (root)
  // Open only the keys that exist and create or write nothing (checks that
  // must leave every file as it is); a missing key then makes VerifyFile
  // answer SIGN_NOT_OPEN for the files it signs.
  bool readOnly = false;
  std::string containerName = kSignerContainerName;
};

class CSettingsSigner {
 public:
  // Not open (LastError non-zero) until Reopen is given a location.
  CSettingsSigner();
  // Opens the containers of `where` (see Reopen).
  explicit CSettingsSigner(CSignerLocation where);
  ~CSettingsSigner();
  CSettingsSigner(const CSettingsSigner&) = delete;
  CSettingsSigner& operator=(const CSettingsSigner&) = delete;

  // Opens the containers again: the machine public key (and for a machine
  // signer its private key, which must match it), and the per-user key
  // pair, which is created when missing. True when everything opened.
  bool Reopen();
  bool Reopen(CSignerLocation where);
  // Gets ready for the first operation while the caller does other things
  // (the running instance's helper starts now); nothing in this process.
  void Prepare();
  // Done for now: the running instance's helper ends at once (else it ends
  // after a moment without a request); the next operation starts it again,
  // with the same containers. Nothing in this process.
  void Rest();
  // errno of the last failed open; 0 while open.
  int LastError() const { return m_nLastError; }
  bool IsOpen() const { return m_nLastError == 0; }

  // Root only: makes sure the machine container holds a key pair (created
  // when missing, the public key written again when it does not match).
  // 0, or SIGN_CREATE_FAILED with LastError set. Reopen afterwards.
  int CreateContainer();

  int SignFile(const std::string& settingsPath, const std::string& signaturePath);
  // What went wrong, for a person, when SignFile returned rc.
  static const char* SignFailureText(int rc);
  int VerifyFile(const std::string& settingsPath, const std::string& signaturePath);

  // Drops every key held; the signer is not open afterwards.
  void Release();

  const CSignerLocation& Location() const { return m_where; }
  std::string MachineContainerDir() const;
  std::string UserContainerDir() const;

  struct CKeys;

 private:
  bool UsesMachineKey(const std::string& settingsPath) const;

  CSignerLocation m_where;
  int m_nLastError;
  std::unique_ptr<CKeys> m_keys;
};
