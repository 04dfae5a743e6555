// CFolderEvent: one change of a watched or polled folder on its way to the
// main thread (WM_FOLDER_EVENT); the message owns it. CFolderFiring: a
// change of a watched folder that the watcher's thread has already decided,
// and fired when its count was reached; the folder manager holds it until
// the main thread logs it and shows it (WM_FOLDER_FIRED).
#pragma once

#include <cstdint>
#include <string>

#include "engine/command.h"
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

struct CFolderFiring {
  bool m_bFired = false;  // else the change only counted towards the rule's count
  CEventValues m_values;
  CExpandedCommand m_command;
  CCommandStart m_start;
  // The rule's folder, for the log once the rule itself may be gone; the
  // rule as in CFolderEvent.
  std::string m_strFolder;
  CTriggerRule* m_pRule = nullptr;
  uint32_t m_dwStartStamp = 0;
};
