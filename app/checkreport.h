// CCheckReport: what "Orvane -check" found in the settings files, gathered
// once and written either as the text a person reads or as JSON for a
// machine (docs/check.schema.json describes it). Each file's report holds
// its presence, its signature's verdict, the rules each kind loads and the
// findings; the exit status comes from the same data, so both forms agree.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "engine/settingscheck.h"

class CSettingsSigner;

enum class CSignatureVerdict {
  None,        // nothing to verify: the file is not present or cannot be read
  Valid,
  NotSigned,   // no Settings.ini.sig beside it
  Bad,         // it was changed after it was signed
  NoKey,       // the key that verifies it is missing or unreadable
  Unreadable,  // the signature (or the file, while verifying) could not be read
};

struct CFileReport {
  std::string path;
  bool allUsers = false;
  bool present = false;
  std::string readProblem;  // present but not readable: why
  CSignatureVerdict signature = CSignatureVerdict::None;
  std::string signatureText;  // what a person is told when the verdict is not Valid
  CSettingsCheck check;
  std::string openToOthers;  // the warning for a file others may read or change
  bool Ok() const;
};

class CCheckReport {
 public:
  // Reads and checks one settings file. signable: this user may sign it
  // (the advice differs); allUsers: it holds the rules for all users.
  // The signer only verifies.
  void AddFile(const std::string& path, CSettingsSigner& signer, bool signable, bool allUsers);
  void Add(CFileReport file) { m_files.push_back(std::move(file)); }

  const std::vector<CFileReport>& Files() const { return m_files; }
  bool Ok() const;
  std::string Text() const;
  std::string Json() const;

 private:
  std::vector<CFileReport> m_files;
};

// The JSON string for any bytes: control characters escaped, and each byte
// that is not part of well-formed UTF-8 written as \ufffd.
std::string JsonString(std::string_view bytes);
// The verdict's name in the JSON form ("valid", "not-signed", ...).
const char* SignatureVerdictName(CSignatureVerdict v);
