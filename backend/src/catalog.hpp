// The catalog of downloadable models: one entry per model folder of the catalog directory.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

#include "records.hpp"

namespace nuvolet::backend {

struct CatalogEntry {
  CatalogModel model;
  std::filesystem::path model3;  // the model3.json inside the catalog folder
};

// The highest moc3 format version our Live2D runtime reads; newer models are left out.
inline constexpr int kMaxMocVersion = 5;

class Catalog {
 public:
  explicit Catalog(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Folders with a model3.json whose moc3 our runtime reads, by name; the packaged characters
  // (shipped with the application itself) are left out.
  std::vector<CatalogEntry> entries() const;
  std::optional<CatalogEntry> find(const std::string& key) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// The format version byte of a moc3 file, or -1 when it is not one.
int moc3_version(const std::filesystem::path& moc3);

}  // namespace nuvolet::backend
