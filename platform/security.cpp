// Identity tests over the process credentials.
#include "platform/security.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

// Answers from the effective ids, not the real ones, whether the process is root, may read the
// journal, and what its user is called.
bool IsAdministrator() { return geteuid() == 0; }

bool CanReadSystemJournal() {
  if (geteuid() == 0) return true;
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)) + 1);
  const int n = getgroups(static_cast<int>(groups.size()), groups.data());
  if (n < 0) return false;
  groups.resize(static_cast<size_t>(n));
  // getgroups may leave out the effective group, so it is added here; a duplicate does not matter
  // to the search.
  groups.push_back(getegid());
  for (const char* name : {"systemd-journal", "adm"}) {
    if (const struct group* g = getgrnam(name)) {
      for (gid_t id : groups)
        if (id == g->gr_gid) return true;
    }
  }
  return false;
}

std::string CurrentUserName() {
  const uid_t uid = geteuid();
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the entry did not fit; the buffer doubles up to 1 MiB, after which the uid's
  // number is returned.
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
    buffer.resize(buffer.size() * 2);
  return found && found->pw_name ? std::string(found->pw_name) : std::to_string(uid);
}
