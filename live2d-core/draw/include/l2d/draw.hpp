// Software drawing of a Live2D model into an RGBA8 picture, redrawing only what changed.
//
// A Painter keeps the picture between frames. Each draw() compares every drawable with
// how it is drawn (pixel positions, visibility, opacity, tints, render order) and redraws
// only the rectangles the old and new places of the changed ones cover: a blink costs the
// eyes, not the canvas. Drawing follows the WebGL renderer: premultiplied alpha, trilinear
// texture sampling, the three blend modes, clipping masks (inverted too), back faces
// dropped for one-sided meshes, an 8-bit picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace l2d {
class Model;
}

namespace l2d::draw {

// A pixel rectangle [x0, x1) x [y0, y1).
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  int width() const { return empty() ? 0 : x1 - x0; }
  int height() const { return empty() ? 0 : y1 - y0; }
  long long area() const { return static_cast<long long>(width()) * height(); }
  void unite(const Rect& r);
  Rect intersect(const Rect& r) const;
};

// A texture with its mip chain; texels are premultiplied RGBA8, row 0 at the top of the image.
class Texture {
 public:
  struct Level {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
  };
  // From straight-alpha RGBA8 rows, top row first.
  static Texture from_straight_rgba(int width, int height, const uint8_t* rgba);
  // Filling in place: a texture of that size whose base level the caller fills with
  // straight-alpha rows (base_pixels()), then finish() premultiplies and builds the chain.
  static Texture blank(int width, int height);
  uint8_t* base_pixels() { return levels_.empty() ? nullptr : levels_[0].rgba.data(); }
  void finish();
  // Keeps the chain from level `k` on: the texture halved k times (never below one texel).
  void drop_levels(int k);
  int width() const { return levels_.empty() ? 0 : levels_[0].width; }
  int height() const { return levels_.empty() ? 0 : levels_[0].height; }
  int level_count() const { return static_cast<int>(levels_.size()); }
  const Level& level(int i) const { return levels_[static_cast<size_t>(i)]; }
  size_t bytes() const;

 private:
  std::vector<Level> levels_;
};

// Model units to picture pixels: x' = a x + c y + tx, y' = b x + d y + ty (y down).
struct Transform {
  float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;
  bool operator==(const Transform&) const = default;
};

struct FrameStats {
  int drawables_drawn = 0;   // drawables that touched the redrawn region
  long long pixels_shaded = 0;  // texture samples blended, masks included
};

class Painter {
 public:
  Painter(int width, int height);
  int width() const { return width_; }
  int height() const { return height_; }
  // A new size clears the picture; the next draw redraws everything.
  void resize(int width, int height);
  // The next draw redraws the whole picture.
  void invalidate() { full_ = true; }
  // How far (picture pixels) a drawable may move before it is drawn at its new place; until
  // then it stays drawn where it was, so slow movement (breath, a slow sway) costs a redraw
  // per step instead of one per frame; once it stops moving it is drawn at its exact place.
  // Visibility, opacity, tints and order always count at once. 0, the default, draws every
  // movement.
  void set_step(float pixels) { step_ = pixels > 0 ? pixels : 0; }
  float step() const { return step_; }
  // Whether the textures hold blue, green, red, alpha (and so the picture does: what cairo's
  // ARGB32 holds in memory on a little-endian machine) instead of red, green, blue, alpha. The
  // painter only has to know for the model's colour tints. The next draw redraws everything.
  void set_bgra(bool bgra) {
    full_ = full_ || bgra != bgra_;
    bgra_ = bgra;
  }
  // Clears the picture and forgets the last model (nothing is drawn).
  Rect clear();

  // At most this many separate regions are redrawn per frame (nearby ones are merged).
  static constexpr int kMaxRegions = 8;

  // Draws the model; `textures` are indexed by the drawables' texture numbers and must
  // stay the same object for a model (another object redraws everything). Returns the
  // box around the regions whose pixels may have changed (empty when nothing did);
  // regions() lists them.
  Rect draw(Model& model, const std::vector<Texture>& textures, const Transform& transform, float opacity);
  const std::vector<Rect>& regions() const { return regions_; }

  // Premultiplied RGBA8, row 0 at the top.
  const uint8_t* pixels() const { return picture_.data(); }
  // Copies a region out as straight-alpha RGBA8 rows (what a 2D canvas's image data holds).
  void copy_straight(const Rect& region, uint8_t* out) const;
  const FrameStats& stats() const { return stats_; }

 private:
  struct Drawn {
    bool shown = false;
    float opacity = 0;
    float tint[6] = {};
    int order = 0;
    Rect box;
  };
  void track_model(Model& model, const std::vector<Texture>& textures);
  void redraw(Model& model, const std::vector<Texture>& textures, const Rect& region);

  int width_, height_;
  std::vector<uint8_t> picture_;
  bool full_ = true;
  const void* model_ = nullptr;
  const void* textures_ = nullptr;
  Transform transform_;
  float opacity_ = -1;
  float step_ = 0;
  bool bgra_ = false;
  // Per drawable: pixel positions now and where it is drawn, and how it is drawn.
  std::vector<size_t> offsets_;
  // Positions at the previous draw: what tells that a drawable came to rest.
  std::vector<float> positions_, shown_, last_;
  std::vector<Drawn> drawn_;
  std::vector<uint8_t> is_mask_;
  std::vector<int> order_;
  std::vector<float> mask_;  // coverage scratch
  std::vector<Rect> regions_;
  FrameStats stats_;
};

}  // namespace l2d::draw
