// Orvane: the main program.
#include <clocale>

#include "app/orvaneapp.h"

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  COrvaneApp app(argc, argv);
  if (!app.InitInstance()) return app.ExitCode();
  return app.Run();
}
