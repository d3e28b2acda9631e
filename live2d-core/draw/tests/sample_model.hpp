// A sample model for the painter's tests and benchmark: Mao's moc3 with a made-up texture
// (soft-edged stripes in every colour), so no image decoder is needed.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "l2d/core.hpp"
#include "l2d/draw.hpp"

namespace l2d::draw::test {

// The environment variable overrides the folder compiled in; set but empty counts as not set.
inline std::string samples_dir() {
  const char* env = std::getenv("NUVOLET_LIVE2D_SAMPLES");
  return env && *env ? env : L2D_SAMPLES_DIR;
}

struct Sample {
  std::unique_ptr<Moc> moc;
  std::unique_ptr<Model> model;
  std::vector<Texture> textures;
  Transform fit;  // the model's canvas fitted into a 480 x 720 picture
};

// Returns null both when the file cannot be opened and when the moc is rejected, and the tests
// skip in either case.
inline std::unique_ptr<Sample> load_sample(const std::string& name = "Mao") {
  std::ifstream in(samples_dir() + "/" + name + "/" + name + ".moc3", std::ios::binary);
  if (!in) return nullptr;
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto s = std::make_unique<Sample>();
  s->moc = Moc::load(bytes.data(), bytes.size());
  if (!s->moc) return nullptr;
  s->model = Model::create(*s->moc);
  std::copy_n(s->model->parameter_default_values(), s->model->parameter_count(), s->model->parameter_values());
  s->model->update();
  const int size = 1024;
  std::vector<uint8_t> rgba(static_cast<size_t>(size) * size * 4);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // The colours wrap every 256 texels. Alpha is 96 in every fourth diagonal band of 8 x 8
      // cells: x = 8, y = 24 gives 1 + 3 = 4, which 4 divides.
      uint8_t* p = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = static_cast<uint8_t>((x / 8 + y / 8) % 4 == 0 ? 96 : 255);
    }
  }
  int textures = 0;
  // Indices start at 0, so the highest index plus one is the number needed. Every texture gets the
  // same pixels.
  for (int d = 0; d < s->model->drawable_count(); ++d) textures = std::max(textures, s->model->drawable_texture_indices()[d] + 1);
  for (int t = 0; t < textures; ++t) s->textures.push_back(Texture::from_straight_rgba(size, size, rgba.data()));
  const CanvasInfo& c = s->model->canvas();
  // A canvas of 1000 x 2000 gives min(0.48, 0.36) = 0.36: it is drawn 360 wide, with 60 pixels
  // left free on either side.
  const float scale = std::min(480 / c.width, 720 / c.height);
  const float ppu = c.pixels_per_unit * scale;
  // The negative y scale turns the model's upward y into the picture's downward rows.
  s->fit = Transform{ppu, 0, 0, -ppu, c.origin_x * scale + (480 - c.width * scale) / 2, c.origin_y * scale};
  return s;
}

// A linear search; gives -1 for an unknown id, which callers must check before indexing.
inline int parameter(Model& m, const std::string& id) {
  for (int i = 0; i < m.parameter_count(); ++i) {
    if (id == m.parameter_ids()[i]) return i;
  }
  return -1;
}

}  // namespace l2d::draw::test
