// nuvolet-model-preview <model3.json> <out.png> [width height]
// Draws a Live2D model at its default parameters into a PNG with a transparent background.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "l2d/preview.hpp"

namespace {
bool parse_side(std::string_view text, int* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && *out > 0;
}
}  // namespace

int main(int argc, char** argv) {
  int width = 450, height = 800;  // the 9:16 of the model picker's cards
  if ((argc != 3 && argc != 5) || (argc == 5 && (!parse_side(argv[3], &width) || !parse_side(argv[4], &height)))) {
    std::fprintf(stderr, "usage: %s <model3.json> <out.png> [width height]\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!l2d::render_model_preview(argv[1], argv[2], width, height, &error)) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  return 0;
}
