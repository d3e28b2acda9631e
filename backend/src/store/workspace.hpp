// The data directory in use and the store opened in it. Requests use the store under a shared
// lock; moving to another data directory takes the lock exclusively.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "store/store.hpp"

namespace nuvolet::backend {

class Workspace {
 public:
  explicit Workspace(std::filesystem::path data_dir)
      : data_dir_(std::move(data_dir)), store_(std::make_unique<Store>(data_dir_)) {}

  template <typename F>
  auto with_store(F&& f) {
    std::shared_lock lock(mutex_);
    return f(*store_, data_dir_);
  }
  std::filesystem::path data_dir() {
    std::shared_lock lock(mutex_);
    return data_dir_;
  }
  // Runs `f` with every other use of the store held back (moving the data directory).
  template <typename F>
  auto exclusive(F&& f) {
    std::unique_lock lock(mutex_);
    return f(store_, data_dir_);
  }

 private:
  std::shared_mutex mutex_;
  std::filesystem::path data_dir_;
  std::unique_ptr<Store> store_;
};

}  // namespace nuvolet::backend
