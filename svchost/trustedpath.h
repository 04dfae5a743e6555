// Whether root may run a program: the file and every folder above it must
// belong to root and be closed to group and others, or a user who can
// replace any of them would choose what root runs.
#pragma once

#include <string>

// True when `path` (absolute) and all its parent folders are owned by root
// and not writable by group or others; a folder with the sticky bit (/tmp)
// may be, since only its owner can rename or remove the root-owned entry
// below it. A symbolic link is followed and its target checked the same way.
// On false, *problem names the first path that fails and why.
bool IsTrustedProgramPath(const std::string& path, std::string* problem);
