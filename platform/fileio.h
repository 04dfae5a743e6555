// Whole-file reads and atomic replacement of small files (the settings
// files). A replacement is a temporary file in the target's directory,
// synced, then renamed over the target, so a reader or a crash sees either
// the old content or the new one, never a mixture.
#pragma once

#include <string>
#include <string_view>

enum class ReadResult { Ok, Missing, Failed };

// Reads the whole file into out. Missing: the file (or a directory on its
// way) does not exist; out is then empty. Failed: it exists but could not be
// read (out is unspecified).
ReadResult ReadWholeFile(const std::string& path, std::string& out);

// Opens a file for reading only when it is a regular file of at most
// maxBytes: never blocks (a FIFO), never reads without end (a device). A
// symbolic link is not followed in a folder that belongs to someone else.
// The descriptor, or -1 with errno set (ENOENT when missing) and *problem
// saying why.
int OpenRegularFile(const std::string& path, size_t maxBytes, std::string* problem);

// The largest settings file that is read.
inline constexpr size_t kMaxSettingsFileBytes = size_t(16) << 20;

// ReadWholeFile through OpenRegularFile with kMaxSettingsFileBytes: for the
// settings files and their signatures. On Failed, *problem says why.
ReadResult ReadSettingsFile(const std::string& path, std::string& out, std::string* problem = nullptr);

// Where a write to path lands: a symlink chain is followed to its final
// target (which need not exist yet), so the link itself stays a link.
// Relative link targets resolve against the link's directory.
std::string ResolveSymlinkTarget(const std::string& path);

// Replaces the file at ResolveSymlinkTarget(path) with data, keeping the mode
// of an existing file; a new one gets newFileMode whatever the umask (the
// all-users settings must stay readable by the users they serve). False when
// anything failed; the old file is then untouched and no temporary file is
// left behind.
bool WriteFileAtomic(const std::string& path, std::string_view data, unsigned newFileMode = 0644);
