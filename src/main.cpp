#include <cstdio>
#include <string_view>

#include "app/app.h"
#include "core/build_settings.h"

int main(int argc, char** argv) {
  // The version switch comes before anything else, configuration included.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "-version" || arg == "--version") {
      std::printf("%s\n", zz::build::kVersion);
      return 0;
    }
  }
  return zz::app::run();
}
