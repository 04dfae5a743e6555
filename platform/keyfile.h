// Key files of the signature containers: read with the checks ssh applies to
// a private key (a secret that others may read or change is no secret), and
// written atomically with their final mode, so no reader ever sees half a
// key or a key that was briefly open to everyone.
#pragma once

#include <string>
#include <string_view>

enum class KeyFileResult {
  Ok,
  Missing,   // no such file
  Unsafe,    // not a regular file, not ours, or open to others
  Exists,    // not written: the file exists and was not to be replaced
  Failed,    // any other error (errno kept)
};

// Reads the whole file without following a symlink in its last component.
// A secret must belong to the effective user and give group and others no
// access at all; a public key must not be writable by group or others.
KeyFileResult ReadKeyFile(const std::string& path, bool secret, std::string& out);

// Writes `data` to a temporary file beside `path` created with `mode`
// (umask does not apply), syncs it and moves it into place. Without
// replace an existing file is kept (Exists), so two processes creating the
// same key agree on one of them.
KeyFileResult WriteKeyFile(const std::string& path, std::string_view data, unsigned mode, bool replace);

// Creates the directory with exactly `mode` (umask does not apply, so a
// public key stays readable for others); an existing one is left as it is.
// True when it exists as a directory afterwards.
bool EnsureKeyDirectory(const std::string& path, unsigned mode);

// Mode bits (07777) of an existing path, -1 when it cannot be examined.
int FileMode(const std::string& path);
