#include "models/previews.hpp"

#include <iostream>

#ifdef NUVOLET_HAVE_PREVIEW_RENDERER
#include <l2d/preview.hpp>
#endif

namespace nuvolet::backend {

namespace fs = std::filesystem;

bool Previews::available() {
#ifdef NUVOLET_HAVE_PREVIEW_RENDERER
  return true;
#else
  return false;
#endif
}

std::optional<fs::path> Previews::picture(const fs::path& data_dir, const std::string& name, const fs::path& model3) {
  fs::path out = data_dir / "previews" / (name + ".png");
  std::error_code ec;
  if (fs::is_regular_file(out, ec) && fs::last_write_time(out, ec) >= fs::last_write_time(model3, ec)) return out;
#ifdef NUVOLET_HAVE_PREVIEW_RENDERER
  std::lock_guard lock(mutex_);
  if (fs::is_regular_file(out, ec) && fs::last_write_time(out, ec) >= fs::last_write_time(model3, ec)) return out;
  fs::create_directories(out.parent_path(), ec);
  fs::path tmp = out.parent_path() / (name + ".partial.png");
  std::string error;
  if (!l2d::render_model_preview(model3, tmp, kWidth, kHeight, &error)) {
    std::cerr << "nuvolet-backend: no preview for " << name << ": " << error << "\n";
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  fs::rename(tmp, out, ec);
  if (ec) return std::nullopt;
  return out;
#else
  (void)model3;
  return std::nullopt;
#endif
}

}  // namespace nuvolet::backend
