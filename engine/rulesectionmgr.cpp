// The stand-in manager's choice of key lists: the kind's own.
#include "engine/rulesectionmgr.h"

// Sends EVENTLOG and FOLDER sections to the base class's special key lists and every other kind to
// its plain name list, alike for loading and saving.
bool CRuleSectionMgr::LoadRules(CIniFile& ini, int allUsers, int kind) {
  switch (kind) {
    case KIND_EVENTLOG: return LoadEventLogRules(ini, allUsers, kind);
    case KIND_FOLDER: return LoadFolderRules(ini, allUsers, kind);
    // The qualified name is needed: an unqualified call would come back to this override and
    // recurse without end.
    default: return CTriggerMgr::LoadRules(ini, allUsers, kind);
  }
}

bool CRuleSectionMgr::SaveRules(CIniFile& ini, int allUsers, int kind) {
  switch (kind) {
    case KIND_EVENTLOG: return SaveEventLogRules(ini, allUsers, kind);
    case KIND_FOLDER: return SaveFolderRules(ini, allUsers, kind);
    default: return CTriggerMgr::SaveRules(ini, allUsers, kind);
  }
}
