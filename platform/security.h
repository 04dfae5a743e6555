// Who the process is: the administrator test, the system-journal access
// test that stands in for holding the security-log privilege, and the
// user's name.
#pragma once

#include <string>

// The effective uid is 0.
bool IsAdministrator();
// The process may read the system journal: uid 0, or a member of the group
// "systemd-journal" or "adm".
bool CanReadSystemJournal();
// The login name of the effective uid; its number as text when the user
// database has no entry.
std::string CurrentUserName();
