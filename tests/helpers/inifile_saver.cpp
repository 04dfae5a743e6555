// A real peer for the settings-file tests: saves one settings file again
// and again, each save a new generation of the same keys, until it is
// killed. Arguments: path, first generation, number of keys.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "settings/inifile.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: inifile_saver PATH FIRST-GENERATION KEYS\n");
    return 2;
  }
  const std::string path = argv[1];
  const int keys = std::atoi(argv[3]);
  for (int generation = std::atoi(argv[2]);; ++generation) {
    CIniFile ini(path);
    const std::string g = std::to_string(generation);
    // Long values make writing the file, not building it, most of a save.
    const std::string value = g + " " + std::string(1000, 'x');
    ini.WriteString("Generation", g, "GENERAL");
    for (int n = 1; n <= keys; ++n) ini.WriteString("Name" + std::to_string(n), value, "PROCESS");
    ini.WriteString("End", g, "ZZZ");
    if (!ini.Flush()) return 1;
  }
}
