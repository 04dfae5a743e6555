// CRuleSectionMgr: reads and writes the settings section of a kind whose own
// manager does not exist (yet), exactly as that manager would, and listens to
// nothing. Settings are loaded and saved through it, so that no kind's rules
// are lost while its manager is missing.
#pragma once

#include "engine/triggermgr.h"

class CRuleSectionMgr final : public CTriggerMgr {
 public:
  using CTriggerMgr::CTriggerMgr;
  bool LoadRules(CIniFile& ini, int allUsers, int kind) override;
  bool SaveRules(CIniFile& ini, int allUsers, int kind) override;
  bool StartListening() override { return true; }
  bool ChangeHandler(int, CEventPayload*) override { return false; }
};
