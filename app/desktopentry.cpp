// The desktop module's one exported name: the program finds CQtDesktop
// through it, after checking that the module was built with it.
#include "app/qtdesktop.h"

extern "C" __attribute__((visibility("default"))) const CDesktopModuleEntry* OrvaneDesktopEntry() {
  static constexpr CDesktopModuleEntry entry{ORVANE_VERSION, &CreateQtDesktop};
  return &entry;
}
