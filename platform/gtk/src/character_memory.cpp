/*
 * Reads the last character's record, has a worker thread make its model, and passes that to the
 * window's stage. The window and the finished model may come in either order: show_on and the
 * worker's idle callback both lead to show_if_made, which draws only when both are there. The
 * result crosses between the threads in Making, under its mutex. New records are written by the
 * job queue, and only when their text differs from the last.
 */
#include "character_memory.hpp"

#include <cstdio>
#include <mutex>
#include <system_error>

#include <glib.h>
#include <sys/resource.h>
#include <unistd.h>

#include "nuvolet/file_store.hpp"

namespace nuvolet::gtk {

struct CharacterMemory::Making {
  std::mutex mutex;
  bool done = false;
  StageReplica::PreparedModel model;
  std::string why;
  guint announce = 0;  // the event loop's source that says it is done
  CharacterMemory* memory = nullptr;
};

// Joining comes first: once the worker has ended it can queue no further callback, so a source
// still waiting can be removed before its pointer to this object goes stale.
CharacterMemory::~CharacterMemory() {
  if (worker_.joinable()) worker_.join();
  if (making_ && making_->announce) g_source_remove(making_->announce);
}

// Only a success is remembered; after a failure the next call resolves the folder again.
std::optional<std::filesystem::path> CharacterMemory::file() {
  if (!file_) {
    const StoreResult folder = resolve_data_dir();
    if (folder.ok) file_ = last_character_file(folder.text);
  }
  return file_;
}

void CharacterMemory::prepare(const AssetTable& assets) {
  const std::optional<std::filesystem::path> path = file();
  // Once a model is being made, a further call does nothing, so worker_ is not assigned over a
  // running thread.
  if (!path || making_) return;
  last_ = read_last_character(*path);
  if (!last_) return;
  text_ = last_character_text(*last_);
  making_ = std::make_shared<Making>();
  making_->memory = this;
  // The thread shares ownership of Making but holds only a pointer to the asset table, which must
  // stay valid until the worker is joined.
  worker_ = std::thread([making = making_, model = last_->model, read = program_files(&assets)] {
    // Below the start-up itself (the event loop, the web process launching): it fills the gaps.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    std::string why;
    StageReplica::PreparedModel made = StageReplica::prepare(model, read, StageReplica::Order::bgra, &why);
    const std::lock_guard lock(making->mutex);
    making->model = std::move(made);
    making->why = std::move(why);
    making->done = true;
    // Queued with the mutex still held: the callback takes the same mutex before it sets announce
    // to 0, so it cannot run ahead of this assignment and leave the id of a finished source
    // behind.
    making->announce = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* m = static_cast<Making*>(data);
          {
            const std::lock_guard lock(m->mutex);
            m->announce = 0;
          }
          // The lock is released by now because show_if_made takes the same mutex, which is not
          // recursive.
          m->memory->show_if_made();
          return G_SOURCE_REMOVE;
        },
        making.get(), nullptr);
  });
}

std::optional<ScreenRect> CharacterMemory::window_size() const {
  if (!making_ || !last_) return std::nullopt;
  return ScreenRect{0, 0, last_->window_width, last_->window_height};
}

void CharacterMemory::show_on(WebWindow& window, std::function<void()> drawn) {
  if (!making_) return;
  window_ = &window;
  drawn_ = std::move(drawn);
  show_if_made();
}

void CharacterMemory::show_if_made() {
  if (!window_ || !making_ || !last_) return;
  StageReplica::PreparedModel model;
  {
    const std::lock_guard lock(making_->mutex);
    // window_ stays set here, so the worker's callback finds it and finishes the job.
    if (!making_->done) return;
    model = std::move(making_->model);
    if (!model && !making_->why.empty()) {
      std::fprintf(stderr, "nuvolet: the character last drawn cannot be drawn now: %s\n", making_->why.c_str());
    }
    making_->why.clear();
  }
  WebWindow& window = *window_;
  window_ = nullptr;
  if (!model || !window.stage()) return;
  const ScreenRect now = window.logical_size();
  if (now.width != last_->window_width || now.height != last_->window_height) {
    window.set_size(last_->window_width, last_->window_height);
  }
  if (window.stage()->show_early(std::move(model), last_->frame) && drawn_) drawn_();
  drawn_ = nullptr;
}

void CharacterMemory::remember(const nlohmann::json* by_paths, const nlohmann::json& frame, ScreenRect window) {
  const std::optional<std::filesystem::path> path = file();
  if (!path) return;
  std::string text;
  // Without paths the text stays empty, which the job below takes as the order to delete the file.
  if (by_paths) text = last_character_text(LastCharacter{*by_paths, frame, window.width, window.height});
  if (text == text_) return;
  text_ = text;
  // The job owns its path and text and does not touch this object.
  jobs_.post([path = *path, text = std::move(text)] {
    if (text.empty()) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
      return;
    }
    if (const std::string failure = write_file_atomically(path, text); !failure.empty()) {
      std::fprintf(stderr, "nuvolet: the character last drawn is not kept: %s\n", failure.c_str());
    }
  });
}

}  // namespace nuvolet::gtk
