// The catalog of downloadable models: one entry per model folder of the catalog directory.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

#include "store/records.hpp"

namespace nuvolet::backend {

struct CatalogEntry {
  CatalogModel model;
  std::filesystem::path model3;  // the model3.json inside the catalog folder
};

class Catalog {
 public:
  explicit Catalog(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // Folders with a model3.json whose moc3 version our runtime reads, by name; the packaged characters
  // (shipped with the application itself) are left out.
  std::vector<CatalogEntry> entries() const;
  std::optional<CatalogEntry> find(const std::string& key) const;
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

}  // namespace nuvolet::backend
