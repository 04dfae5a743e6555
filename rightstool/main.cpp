// AcctRights: grants or revokes an account's right to run services.
#include <cstdio>

int main() {
  std::fputs("AcctRights: not built yet\n", stderr);
  return 1;
}
