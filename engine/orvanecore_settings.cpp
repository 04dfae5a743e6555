// Loading, saving and reloading the settings files into the rule list.
#include "engine/orvanecore.h"

#include "engine/triggermgr.h"

void COrvaneCore::LoadSettings() {}

bool COrvaneCore::ApplySettings(bool) { return true; }

void COrvaneCore::ClearRules() {
  m_rules.clear();
  m_nRuleCount.fill(0);
}

void COrvaneCore::AddBuiltInRules() {}

void COrvaneCore::ReloadSettings() {
  m_settingsChangeEvent.Set();
  for (int kind = 0; kind < kKindCount; ++kind)
    if (CTriggerMgr* m = Manager(kind)) m->StopListening();
  m_settingsChangeEvent.ResetEvent();
  LoadSettings();
  for (int kind = 0; kind < kKindCount; ++kind)
    if (CTriggerMgr* m = Manager(kind)) m->StartListening();
}
