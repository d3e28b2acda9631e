// Feeds arbitrary bytes to the moc3 reader; whatever it accepts is evaluated
// at a few parameter settings, so evaluation is fuzzed against hostile data too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "l2d/core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string err;
  auto moc = l2d::Moc::load(data, size, &err);
  if (!moc) return 0;
  auto model = l2d::Model::create(*moc);
  const int32_t n = model->parameter_count();
  float* values = model->parameter_values();
  for (float setting : {0.0f, -1e9f, 1e9f, 0.37f}) {
    for (int32_t i = 0; i < n; ++i) values[i] = setting * static_cast<float>(i + 1);
    for (int32_t i = 0; i < model->part_count(); ++i) model->part_opacities()[i] = setting;
    model->reset_dynamic_flags();
    model->update();
  }
  return 0;
}
