// Who the process is: the administrator test and the system-journal access
// test that stands in for holding the security-log privilege.
#pragma once

// The effective uid is 0.
bool IsAdministrator();
// The process may read the system journal: uid 0, or a member of the group
// "systemd-journal" or "adm".
bool CanReadSystemJournal();
