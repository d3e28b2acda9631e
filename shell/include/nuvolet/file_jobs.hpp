// The front-end files' reads and writes, one after another on a thread of their own, so a save's
// flushes to disk never hold up the event loop. Jobs run in the order they were posted, so a read
// posted after a write sees it; each job's reply is handed back through `deliver`, which the
// platform points at its event loop.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace nuvolet {

class FileJobs {
 public:
  using Task = std::function<void()>;
  // `deliver` is called on the jobs' thread with each reply to run; it must hand the reply over to
  // the thread that posted (or run it there itself when that is safe).
  explicit FileJobs(std::function<void(Task)> deliver);
  // Finishes every posted job before it returns: a save posted before quitting is never lost.
  ~FileJobs();
  FileJobs(const FileJobs&) = delete;
  FileJobs& operator=(const FileJobs&) = delete;

  // Queues `job`; once it has run, `reply` (may be empty) is delivered.
  void post(Task job, Task reply = {});

  // Waits until every job posted so far has run (their replies may still be on their way).
  void drain();

 private:
  void work();

  std::function<void(Task)> deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::pair<Task, Task>> queue_;
  bool busy_ = false;
  bool closing_ = false;
  std::thread thread_;
};

}  // namespace nuvolet
