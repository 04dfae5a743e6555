// Loading, saving and reloading the settings files into the rule list: the
// order of the calls over both files, the GENERAL keys, and the built-in
// rules that watch the signature files.
#include "engine/orvanecore.h"

#include <memory>

#include "log/activitylog.h"
#include "engine/rulesectionmgr.h"
#include "engine/triggermgr.h"
#include "platform/textconv.h"
#include "settings/inifile.h"

namespace {

constexpr const char* kGeneral = "GENERAL";
constexpr int kFileVersion = 2;
// Read as the all-users "ShowTrayIcon" default, it tells that the key is absent.
constexpr int kTrayMarker = 5;
constexpr const char* kSignatureFilter = "settings.ini.sig";

// The manager that reads and writes each kind's section: the kind's own, or,
// while it does not exist, a stand-in that does what it would.
class CSectionManagers {
 public:
  explicit CSectionManagers(COrvaneCore* core) : m_pCore(core) {}
  CTriggerMgr& operator[](int kind) {
    if (CTriggerMgr* m = m_pCore->Manager(kind)) return *m;
    auto& standIn = m_standIns[static_cast<size_t>(kind)];
    if (!standIn) standIn = std::make_unique<CRuleSectionMgr>(m_pCore);
    return *standIn;
  }

 private:
  COrvaneCore* m_pCore;
  std::array<std::unique_ptr<CRuleSectionMgr>, kKindCount> m_standIns;
};

}  // namespace

void COrvaneCore::LoadSettings() {
  ClearRules();
  CSectionManagers managers(this);

  CIniFile ini(WideToUtf8(m_allUsersIni));
  const int balloons = ini.GetInt("ShowBalloons", m_nShowBalloons, kGeneral);
  const int trayIcon = ini.GetInt("ShowTrayIcon", m_nShowTrayIcon, kGeneral);
  const int trayMarker = ini.GetInt("ShowTrayIcon", kTrayMarker, kGeneral);
  const int commandEnds = ini.GetInt("LogCommandEnds", 0, kGeneral);
  for (int kind = 0; kind < kKindCount; ++kind) {
    m_nRuleCount[static_cast<size_t>(kind)] = 0;
    managers[kind].LoadRules(ini, 1, kind);
  }

  ini.SetFile(WideToUtf8(m_userIni));
  m_nShowBalloons = ini.GetInt("ShowBalloons", balloons, kGeneral);
  m_bLogCommandEnds = ini.GetInt("LogCommandEnds", commandEnds, kGeneral) != 0;
  m_nShowTrayIcon = trayMarker == kTrayMarker ? ini.GetInt("ShowTrayIcon", trayIcon, kGeneral) : trayIcon;
  for (int kind = 0; kind < kKindCount; ++kind) managers[kind].LoadRules(ini, 0, kind);

  AddBuiltInRules();
}

bool COrvaneCore::ApplySettings(bool save) {
  bool ok = true;
  if (save) {
    CSectionManagers managers(this);
    // The file must be on disk, whole, before its signature is made.
    // The user's rules (whose commands may hold secrets) are the user's
    // alone; the all-users file is read by every user.
    auto flushAndSign = [this, &ok](CIniFile& ini, unsigned newFileMode) {
      if (!ini.Flush(newFileMode)) {
        LogError(WFormat(L"The settings file %s could not be written.", ini.File()));
        ok = false;
        return;
      }
      if (!SignSettingsFile(ini.File())) ok = false;
    };

    CIniFile ini(WideToUtf8(m_userIni));
    for (int kind = 0; kind < kKindCount; ++kind) {
      m_nRuleCount[static_cast<size_t>(kind)] = 0;
      managers[kind].SaveRules(ini, 0, kind);
    }
    ini.WriteInt("FileVersion", kFileVersion, kGeneral);
    flushAndSign(ini, 0600);

    if (m_bIsAdmin) {
      ini.SetFile(WideToUtf8(m_allUsersIni));
      ini.WriteInt("FileVersion", kFileVersion, kGeneral);
      for (int kind = 0; kind < kKindCount; ++kind) managers[kind].SaveRules(ini, 1, kind);
      flushAndSign(ini, 0644);
    }

    // The counts decide whether a kind listens at all. Counting only the
    // rules just written would leave out the built-in rules (and, for a
    // non-administrator, the all-users rules), so a save without folder
    // rules of one's own would stop the very watch on the signature files
    // that brings the reload.
    m_nRuleCount.fill(0);
    for (const auto& rule : m_rules)
      if (!rule->m_bDeleted && rule->m_nKind >= 0 && rule->m_nKind < kKindCount)
        ++m_nRuleCount[static_cast<size_t>(rule->m_nKind)];
  }
  StartAllListeners();
  return ok;
}

void COrvaneCore::ClearRules() {
  m_rules.clear();
  m_nRuleCount.fill(0);
}

void COrvaneCore::AddBuiltInRules() {
  for (const std::wstring* dir : {&m_userDir, &m_allUsersDir}) {
    auto rule = std::make_unique<CTriggerRule>();
    rule->m_nKind = KIND_FOLDER;
    rule->m_bAllUsers = 0;
    rule->m_bBuiltIn = 1;
    rule->m_strField[0] = WideToUtf8(*dir);
    rule->m_strField[1] = kSignatureFilter;
    rule->m_nOption = OPT_BUILTIN_RULE;
    rule->m_nTriggerCount = 1;
    m_rules.push_back(std::move(rule));
    ++m_nRuleCount[KIND_FOLDER];
  }
}

void COrvaneCore::SetSettingsDirs(std::wstring userDir, std::wstring allUsersDir) {
  m_userDir = std::move(userDir);
  m_allUsersDir = std::move(allUsersDir);
  m_userIni = m_userDir + L"/Settings.ini";
  m_userSig = m_userIni + L".sig";
  m_allUsersIni = m_allUsersDir + L"/Settings.ini";
  m_allUsersSig = m_allUsersIni + L".sig";
}

void COrvaneCore::ReloadSettings() {
  // Every way in (a signature change, a posted reload, SIGHUP) is checked.
  if (!IsReloadAllowed(m_userDir)) return;
  StopAllListeners(m_settingsChangeEvent);
  LoadSettings();
  ApplySettings(false);
}
