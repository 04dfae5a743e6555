// OrvaneSvc: keeps Orvane running as a system service.
#include <cstdio>

int main() {
  std::fputs("OrvaneSvc: not built yet\n", stderr);
  return 1;
}
