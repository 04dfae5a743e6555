// A real peer for the wizard page's tests: reads one settings file the way
// Orvane loads it and prints every rule it would keep, one line each:
// kind, number, option, type, count, then the five match strings, the
// command and the spare text in hexadecimal, so that a test compares every
// byte. Argument: the settings file.
#include <cstdio>
#include <string>

#include "engine/orvanecore.h"
#include "engine/rulesectionmgr.h"
#include "settings/inifile.h"

namespace {

std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out = "x";  // never an empty word
  for (unsigned char c : s) out.append({digits[c >> 4], digits[c & 15]});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: rule_dump SETTINGS.INI\n");
    return 2;
  }
  COrvaneCore core;
  CRuleSectionMgr mgr(&core);
  CIniFile ini(argv[1]);
  for (int kind = 0; kind < kKindCount; ++kind) mgr.LoadRules(ini, 0, kind);
  for (const auto& r : core.m_rules) {
    std::printf("%s %d %d %d %u", KindSectionName[r->m_nKind], r->m_nNumber, r->m_nOption, r->m_nType,
                r->m_nTriggerCount);
    for (int i = 0; i < 5; ++i) std::printf(" %s", Hex(r->m_strField[size_t(i)]).c_str());
    std::printf(" %s %s\n", Hex(r->m_strCommand).c_str(), Hex(r->m_strSpare).c_str());
  }
  return 0;
}
