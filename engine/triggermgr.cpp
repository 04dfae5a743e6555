// Base defaults of the manager operations; the settings-section algorithms
// and the matching engine join here as they land.
#include "engine/triggermgr.h"

bool CTriggerMgr::ReportFiring(const CTriggerRule&, int, const CEventValues&, const CExpandedCommand&) {
  return false;
}

bool CTriggerMgr::MatchAndFire(int, int, const wchar_t* const*, const CEventValues&, int) { return false; }
bool CTriggerMgr::MatchRule(CTriggerRule&, int, const CEventValues&, int) { return false; }
