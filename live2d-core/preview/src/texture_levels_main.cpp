// nuvolet-texture-levels <model3.json>...
// Writes the halved copies of each model's textures and their list (see l2d/texture_levels.hpp).
#include <cstdio>
#include <string>

#include "l2d/texture_levels.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <model3.json>...\n", argv[0]);
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    std::string error;
    if (!l2d::write_texture_levels(argv[i], &error)) {
      std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
      return 1;
    }
  }
  return 0;
}
