// Ownership and mode checks along a program's path.
#include "svchost/trustedpath.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// One path and its parents, without following a link at the end.
bool CheckChain(const std::string& path, std::string* problem) {
  if (path.empty() || path[0] != '/') {
    *problem = path + ": not an absolute path";
    return false;
  }
  std::string at = path;
  bool leaf = true;
  for (;;) {
    struct stat st{};
    if (lstat(at.c_str(), &st) != 0) {
      *problem = at + ": " + std::strerror(errno);
      return false;
    }
    // The link itself cannot be changed by others when its folder is safe;
    // its target is checked on its own.
    const bool isLink = S_ISLNK(st.st_mode);
    if (!isLink && st.st_uid != 0) {
      *problem = at + ": not owned by root";
      return false;
    }
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX);
    if (!isLink && (st.st_mode & (S_IWGRP | S_IWOTH)) && (leaf || !sticky)) {
      *problem = at + ": writable by group or others";
      return false;
    }
    if (at == "/") return true;
    const size_t slash = at.rfind('/');
    at = slash == 0 ? "/" : at.substr(0, slash);
    leaf = false;
  }
}

}  // namespace

bool IsTrustedProgramPath(const std::string& path, std::string* problem) {
  if (!CheckChain(path, problem)) return false;
  char real[PATH_MAX];
  if (!realpath(path.c_str(), real)) {
    *problem = path + ": " + std::strerror(errno);
    return false;
  }
  return std::strcmp(real, path.c_str()) == 0 || CheckChain(real, problem);
}
