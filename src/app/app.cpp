#include "app/app.hpp"

#include <cstdio>
#include <string_view>

namespace kelvane::app {

int main_entry(int argc, char** argv) {
  // The full command line comes with the command-line module; until then only
  // the version is answered.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-V") {
      std::printf("kelvane %s\n", KELVANE_VERSION);
      return 0;
    }
  }
  std::fprintf(stderr, "error: the command line is not available in this build\n");
  return 1;
}

}  // namespace kelvane::app
