// Where Orvane keeps its files: the XDG base directories stand in for the
// per-user and all-users application-data folders, and the program directory
// is that of /proc/self/exe.
#pragma once

#include <optional>
#include <string>

// $XDG_CONFIG_HOME, else $HOME/.config; created with mode 0700 when missing.
// Empty when neither variable gives an absolute path or creation failed.
// Without create, nothing is made and the path is given as it would be.
std::string UserConfigDir(bool create = true);
// The first entry of $XDG_CONFIG_DIRS, else /etc/xdg. Not created.
std::string CommonConfigDir();
// Directory of the running program, without trailing slash.
std::string ProgramDirectory();
// Creates one directory level with `mode`; true when it exists afterwards.
bool EnsureDirectory(const std::string& path, unsigned mode);
bool PathExists(const std::string& path);
bool IsRegularFile(const std::string& path);
// Mode bits (07777) of what path names, links followed; -1 when it cannot
// be reached.
int TargetMode(const std::string& path);
// What the directory entry itself is, a symbolic link not followed; errno
// is left set for Missing.
enum class EntryKind { Missing, Regular, Link, Other };
EntryKind KindOfEntry(const std::string& path);

// The per-user directory that holds instance sockets:
// $XDG_RUNTIME_DIR/Orvane, else /tmp/Orvane-<uid>. With create, it is made
// (0700); an existing one that is not ours, not a directory or open to others
// is refused (empty result).
std::string InstanceSocketDir(bool create);
// That directory's path, whether or not it exists or may be used.
std::string InstanceSocketDirPath();
