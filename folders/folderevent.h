// CFolderEvent: one change of a watched or polled folder on its way to the
// main thread (WM_FOLDER_EVENT). The message owns it.
#pragma once

#include <cstdint>
#include <string>

#include "engine/eventpayload.h"

class CTriggerRule;

class CFolderEvent : public CEventPayload {
 public:
  std::wstring m_strFile1;      // the changed path; a rename's old path (polled: the new one)
  std::wstring m_strFile2;      // a rename's other path, else empty
  std::wstring m_strOperation;  // "ADD", "DELETE", "RENAME", "MODIFY"
  // Valid only while the start that made the event is current: compare
  // m_dwStartStamp (CFolderMgr::IsCurrentEvent) before touching it.
  CTriggerRule* m_pRule = nullptr;
  uint32_t m_dwStartStamp = 0;
};
