// Figures of the painter on Mao in a 480 x 720 picture: a full frame, and frames where
// only the eyes, the mouth or the breath changed, or the whole body swayed: CPU ms per
// frame (the model's update included; CPU time, so a busy machine slows the figures less
// than wall time would), the redrawn share of the picture and the pixels shaded.
// Run: build/live2d-core/draw/tests/l2d_draw_bench [frames]
#include <ctime>
#include <cmath>
#include <cstdio>

#include "sample_model.hpp"

using namespace l2d::draw;

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::atoi(argv[1]) : 60;
  auto s = test::load_sample();
  if (!s) {
    std::printf("{\"skipped\": \"Mao is not among the samples\"}\n");
    return 0;
  }
  auto time = [&](const char* what, const char* parameter, float amplitude) {
    Painter painter(480, 720);
    painter.draw(*s->model, s->textures, s->fit, 1);
    const int i = parameter ? test::parameter(*s->model, parameter) : -1;
    const float base = i >= 0 ? s->model->parameter_values()[i] : 0;
    double area = 0;
    long long shaded = 0;
    const std::clock_t t0 = std::clock();
    for (int f = 0; f < frames; ++f) {
      if (i >= 0) s->model->parameter_values()[i] = base + amplitude * std::sin(f * 0.3f);
      s->model->update();
      if (!parameter) painter.invalidate();
      area += painter.draw(*s->model, s->textures, s->fit, 1).area();
      shaded += painter.stats().pixels_shaded;
    }
    const double ms = 1000.0 * static_cast<double>(std::clock() - t0) / CLOCKS_PER_SEC;
    if (i >= 0) s->model->parameter_values()[i] = base;
    std::printf("  \"%s\": {\"cpu_ms_per_frame\": %.2f, \"redrawn_share\": %.3f, \"pixels_shaded\": %lld}", what, ms / frames,
                area / frames / (480.0 * 720), shaded / frames);
  };
  std::printf("{\n");
  time("full", nullptr, 0);
  std::printf(",\n");
  time("eyes", "ParamEyeLOpen", 0.5f);
  std::printf(",\n");
  time("mouth", "ParamA", 0.5f);
  std::printf(",\n");
  time("breath", "ParamBreath", 0.5f);
  std::printf(",\n");
  // The idle sway: the whole body moves up to two pixels between drawn frames.
  time("sway", "ParamBodyAngleX", 5.0f);
  std::printf("\n}\n");
  return 0;
}
