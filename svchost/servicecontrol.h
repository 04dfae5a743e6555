// The option paths of the service host: installing and removing the unit,
// stopping and starting units, all through systemd's manager on the system
// bus. Each step reports its failure with the host's texts on standard
// error; each returns whether it succeeded.
#pragma once

#include <string>

// Writes OrvaneSvc.service for the host at programPath into unitDir,
// enables it and reloads systemd.
bool InstallService(const std::string& programPath, const std::string& unitDir);
// Disables the unit, removes its file and reloads systemd; a running
// service is not stopped.
bool RemoveService(const std::string& unitDir);
// StopUnit / StartUnit of the unit a service name means; true when systemd
// took the job.
bool StopService(const std::string& name);
bool StartService(const std::string& name);
