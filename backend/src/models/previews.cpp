/*
 * Keeps one PNG preview per model under the data directory's previews folder and draws it when it
 * is absent or older than the model3.json. A request first looks for a fresh picture without
 * locking, and only then enters render, which holds the mutex while it checks again, draws to a
 * temporary file and renames it into place. Failures are logged and come back as an empty result.
 */
#include "models/previews.hpp"

#include <iostream>

#include "models/model_files.hpp"
#include "models/texture_sizes.hpp"

#ifdef NUVOLET_HAVE_PREVIEW_RENDERER
#include <l2d/preview.hpp>
#endif

namespace nuvolet::backend {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImported = "imported-";
constexpr std::string_view kBuiltin = "builtin-";

// Equal times count as fresh. Only the model3.json's time is compared, so a change to a texture
// alone does not cause a new drawing.
bool fresh(const fs::path& picture, const fs::path& model3) {
  std::error_code ec;
  return fs::is_regular_file(picture, ec) && fs::last_write_time(picture, ec) >= fs::last_write_time(model3, ec);
}

}  // namespace

PreviewRenderer Previews::builtin_renderer() {
#ifdef NUVOLET_HAVE_PREVIEW_RENDERER
  return l2d::render_model_preview;
#else
  // An empty renderer makes picture return only pictures that are already there and fresh.
  return {};
#endif
}

std::string Previews::imported_name(int64_t id) { return std::string(kImported) + std::to_string(id); }
std::string Previews::builtin_name(std::string_view key) { return std::string(kBuiltin) + std::string(key); }

// Accepts just the forms the two name functions produce: "imported-12.png" and
// "builtin-haru_01.png" pass, while "imported-.png" fails for its empty id.
bool Previews::is_picture_file(std::string_view file) {
  constexpr std::string_view kPng = ".png";
  if (file.size() <= kPng.size() || file.substr(file.size() - kPng.size()) != kPng) return false;
  std::string_view stem = file.substr(0, file.size() - kPng.size());
  auto all_of = [](std::string_view s, auto pred) {
    if (s.empty()) return false;
    for (char c : s)
      if (!pred(static_cast<unsigned char>(c))) return false;
    return true;
  };
  if (stem.rfind(kImported, 0) == 0) return all_of(stem.substr(kImported.size()), ::isdigit);
  // Catalog keys: lower-case letters, digits, '_' and '-'.
  if (stem.rfind(kBuiltin, 0) == 0)
    return all_of(stem.substr(kBuiltin.size()), [](unsigned char c) { return std::islower(c) || std::isdigit(c) || c == '_' || c == '-'; });
  return false;
}

std::optional<fs::path> Previews::picture(const fs::path& data_dir, const std::string& name, const fs::path& model3) {
  fs::path out = data_dir / "previews" / (name + ".png");
  if (fresh(out, model3)) return out;
  if (!render_) return std::nullopt;
  try {
    return render(data_dir, name, model3);
  } catch (const std::exception& e) {
    std::cerr << "nuvolet-backend: no preview for " << name << ": " << e.what() << "\n";
    return std::nullopt;
  }
}

std::optional<fs::path> Previews::render(const fs::path& data_dir, const std::string& name, const fs::path& model3) {
  fs::path out = data_dir / "previews" / (name + ".png");
  std::lock_guard lock(mutex_);
  // Another thread may have drawn this picture while this one waited for the lock.
  if (fresh(out, model3)) return out;
  // The renderer decodes every texture at once: their headers are held against the budget first.
  ModelManifest manifest = read_model_manifest(model3);
  check_texture_budget(model3.parent_path(), manifest.textures);
  std::error_code ec;
  fs::create_directories(out.parent_path(), ec);
  // Being in the same folder, the file can be renamed without crossing file systems, and a
  // half-drawn picture never bears the final name. is_picture_file refuses the temporary name
  // because of its extra dot.
  fs::path tmp = out.parent_path() / (name + ".partial.png");
  std::string error;
  bool drawn = false;
  // A renderer that throws is treated like one that returns false, so both reach the cleanup
  // below.
  try {
    drawn = render_(model3, tmp, kWidth, kHeight, &error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!drawn) {
    std::cerr << "nuvolet-backend: no preview for " << name << ": " << error << "\n";
    fs::remove(tmp, ec);
    fs::remove(fs::path(tmp) += ".tmp", ec);  // the renderer's own partial file
    return std::nullopt;
  }
  fs::rename(tmp, out, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace nuvolet::backend
