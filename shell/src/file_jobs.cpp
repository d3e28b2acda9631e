/*
 * Runs posted jobs one at a time, in order, on a worker thread that then hands each reply to
 * deliver_; the destructor lets queued jobs finish before it joins.
 */
#include "nuvolet/file_jobs.hpp"

#include <utility>

namespace nuvolet {

FileJobs::FileJobs(std::function<void(Task)> deliver) : deliver_(std::move(deliver)), thread_([this] { work(); }) {}

FileJobs::~FileJobs() {
  {
    const std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void FileJobs::post(Task job, Task reply) {
  {
    const std::lock_guard lock(mutex_);
    queue_.emplace_back(std::move(job), std::move(reply));
  }
  wake_.notify_one();
}

void FileJobs::drain() {
  std::unique_lock lock(mutex_);
  // busy_ covers a job already taken off the queue; called from inside a job, this would wait
  // forever.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void FileJobs::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;  // closing, and everything has run
    auto [job, reply] = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // Unlocked so that a job can itself call post().
    lock.unlock();
    if (job) job();
    if (reply && deliver_) deliver_(std::move(reply));
    lock.lock();
    busy_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace nuvolet
