// The settings check's report: one pass over each file, two ways to write it.
#include "app/checkreport.h"

#include <algorithm>

#include "engine/triggerrule.h"
#include "platform/fileinfo.h"
#include "platform/fileio.h"
#include "platform/paths.h"
#include "platform/textconv.h"
#include "settings/settingssigner.h"

namespace {

CSignatureVerdict VerdictOf(int rc) {
  switch (rc) {
    case SIGN_OK: return CSignatureVerdict::Valid;
    case SIGN_NOT_OPEN: return CSignatureVerdict::NoKey;
    case SIGN_BAD_SIGNATURE: return CSignatureVerdict::Bad;
    default: return CSignatureVerdict::Unreadable;
  }
}

const char* VerifyProblem(int rc) {
  switch (rc) {
    case SIGN_NOT_OPEN: return "cannot be verified: the key that signs it is missing or unreadable";
    case SIGN_CANNOT_OPEN: return "is not signed (no readable Settings.ini.sig beside it)";
    case SIGN_BAD_SIGNATURE: return "does not match its signature: it was changed after it was signed";
    default: return "could not be verified (read error)";
  }
}

const char* LevelName(CCheckFinding::Level level) {
  switch (level) {
    case CCheckFinding::Level::Problem: return "problem";
    case CCheckFinding::Level::Warning: return "warning";
    default: return "note";
  }
}

std::string Format(const char* format, auto... values) {
  const int n = std::snprintf(nullptr, 0, format, values...);
  std::string out(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, values...);
  out.pop_back();
  return out;
}

// Every finding of a file in the order the text shows them: the file's own
// (read, signature) first, the rules' next, the file's mode last.
std::vector<CCheckFinding> AllFindings(const CFileReport& f) {
  std::vector<CCheckFinding> all;
  if (!f.readProblem.empty()) all.push_back({CCheckFinding::Level::Problem, 0, "cannot be read: " + f.readProblem});
  if (!f.signatureText.empty()) all.push_back({CCheckFinding::Level::Problem, 0, f.signatureText});
  all.insert(all.end(), f.check.findings.begin(), f.check.findings.end());
  if (!f.openToOthers.empty()) all.push_back({CCheckFinding::Level::Warning, 0, f.openToOthers});
  return all;
}

}  // namespace

bool CFileReport::Ok() const {
  if (!present) return true;
  return readProblem.empty() && signature == CSignatureVerdict::Valid && !check.HasProblems();
}

const char* SignatureVerdictName(CSignatureVerdict v) {
  switch (v) {
    case CSignatureVerdict::None: return "none";
    case CSignatureVerdict::Valid: return "valid";
    case CSignatureVerdict::NotSigned: return "not-signed";
    case CSignatureVerdict::Bad: return "bad";
    case CSignatureVerdict::NoKey: return "no-key";
    default: return "unreadable";
  }
}

void CCheckReport::AddFile(const std::string& path, CSettingsSigner& signer, bool signable, bool allUsers) {
  CFileReport f;
  f.path = path;
  f.allUsers = allUsers;
  // The user's rules may hold secrets in their commands: a file that others
  // can read or change is told (it still loads).
  const int mode = TargetMode(path);
  if (!allUsers && mode >= 0 && (mode & 066) != 0)
    f.openToOthers = Format("the file can be read or changed by other users (mode %04o); run chmod 600 on it",
                            unsigned(mode));
  std::string bytes;
  const ReadResult r = ReadSettingsFile(path, bytes, &f.readProblem);
  f.present = r != ReadResult::Missing;
  if (r != ReadResult::Ok) {
    if (r == ReadResult::Missing) f.readProblem.clear();
    else if (f.readProblem.empty()) f.readProblem = "read error";
    m_files.push_back(std::move(f));
    return;
  }
  f.readProblem.clear();
  // Without a signature file there is nothing to verify, whatever the keys:
  // the file was written by hand and never signed.
  if (!IsRegularFile(path + ".sig")) {
    f.signature = CSignatureVerdict::NotSigned;
    f.signatureText = std::string("not signed yet: ") +
                      (signable ? "run \"Orvane -sign\" once you have reviewed it"
                                : "an administrator must run \"Orvane -sign\"") +
                      "; Orvane will not start with it until then";
  } else {
    const int rc = signer.VerifyFile(path, path + ".sig");
    f.signature = VerdictOf(rc);
    if (rc != SIGN_OK)
      f.signatureText = std::string("the file ") + VerifyProblem(rc) + "; Orvane will not start with it" +
                        (signable ? " until you review it and run \"Orvane -sign\"" : " until an administrator signs it");
  }
  f.check = CheckSettingsText(bytes, IsDirectory, allUsers);
  m_files.push_back(std::move(f));
}

bool CCheckReport::Ok() const {
  return std::all_of(m_files.begin(), m_files.end(), [](const CFileReport& f) { return f.Ok(); });
}

std::string CCheckReport::Text() const {
  std::string out;
  for (const CFileReport& f : m_files) {
    const char* path = f.path.c_str();
    if (!f.present) {
      out += Format("%s: not present (no rules)\n", path);
    } else if (!f.readProblem.empty()) {
      out += Format("%s: cannot be read: %s\n", path, f.readProblem.c_str());
    } else {
      out += Format("%s:\n", path);
      out += f.signatureText.empty() ? std::string("  signature: valid\n")
                                     : Format("%s: %s\n", path, f.signatureText.c_str());
      for (int kind = 0; kind < kKindCount; ++kind) {
        size_t count = 0;
        for (const CCheckedRule& rule : f.check.rules) count += rule.kind == kind;
        out += Format("  [%s] %zu rule%s loaded\n", KindSectionName[kind], count, count == 1 ? "" : "s");
        for (const CCheckedRule& rule : f.check.rules) {
          if (rule.kind != kind) continue;
          out += Format("    rule %d (line %zu): \"%s\" -> %s\n", rule.number, rule.line, rule.match.c_str(),
                        rule.command.empty() ? "(no command)" : rule.command.c_str());
        }
      }
      for (const CCheckFinding& finding : f.check.findings)
        out += Format("%s:%zu: %s: %s\n", path, finding.line, LevelName(finding.level), finding.text.c_str());
    }
    if (!f.openToOthers.empty()) out += Format("%s: warning: %s\n", path, f.openToOthers.c_str());
  }
  out += Ok() ? "No problems found.\n" : "Problems found: see the lines above.\n";
  return out;
}

std::string JsonString(std::string_view bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < bytes.size();) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(bytes, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(bytes.substr(i, n));
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string CCheckReport::Json() const {
  std::string out = "{\n  \"version\": 1,\n  \"ok\": ";
  out += Ok() ? "true" : "false";
  out += ",\n  \"files\": [";
  for (size_t i = 0; i < m_files.size(); ++i) {
    const CFileReport& f = m_files[i];
    out += i ? ",\n    {\n" : "\n    {\n";
    out += "      \"path\": " + JsonString(f.path) + ",\n";
    out += std::string("      \"scope\": ") + (f.allUsers ? "\"all-users\"" : "\"user\"") + ",\n";
    out += std::string("      \"present\": ") + (f.present ? "true" : "false") + ",\n";
    out += std::string("      \"readable\": ") + (f.present && f.readProblem.empty() ? "true" : "false") + ",\n";
    out += std::string("      \"signature\": \"") + SignatureVerdictName(f.signature) + "\",\n";
    out += "      \"rules\": {";
    for (int kind = 0; kind < kKindCount; ++kind) {
      out += std::string(kind ? ",\n" : "\n") + "        " + JsonString(KindSectionName[kind]) + ": [";
      bool first = true;
      for (const CCheckedRule& rule : f.check.rules) {
        if (rule.kind != kind) continue;
        out += first ? "\n" : ",\n";
        first = false;
        out += Format("          {\"number\": %d, \"line\": %zu, \"match\": ", rule.number, rule.line) +
               JsonString(rule.match) + ", \"command\": " + JsonString(rule.command) + "}";
      }
      out += first ? "]" : "\n        ]";
    }
    out += "\n      },\n      \"findings\": [";
    const std::vector<CCheckFinding> findings = AllFindings(f);
    for (size_t k = 0; k < findings.size(); ++k) {
      const CCheckFinding& finding = findings[k];
      out += k ? ",\n" : "\n";
      out += std::string("        {\"level\": \"") + LevelName(finding.level) + "\", \"file\": " +
             JsonString(f.path) + Format(", \"line\": %zu, \"text\": ", finding.line) + JsonString(finding.text) +
             "}";
    }
    out += findings.empty() ? "]\n    }" : "\n      ]\n    }";
  }
  out += m_files.empty() ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}
