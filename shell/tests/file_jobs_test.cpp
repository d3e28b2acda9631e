#include "nuvolet/file_jobs.hpp"

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace nuvolet {
namespace {

using ::testing::ElementsAre;

// Collects what the jobs and their replies did, in order, from any thread.
struct Log {
  std::mutex mutex;
  std::vector<std::string> lines;
  void add(std::string line) {
    const std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  }
  std::vector<std::string> taken() {
    const std::lock_guard lock(mutex);
    return lines;
  }
};

TEST(FileJobs, RunInOrderOnTheirOwnThreadWhileThePosterGoesOn) {
  Log log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread::id> job_threads;
  {
    FileJobs jobs([&](FileJobs::Task reply) { reply(); });  // replies run on the jobs' thread here
    jobs.post([&, released] {
      job_threads.push_back(std::this_thread::get_id());
      released.wait();  // a slow disk: the first write holds the queue
      log.add("write 1");
    }, [&] { log.add("reply 1"); });
    jobs.post([&] { log.add("read"); }, [&] { log.add("reply read"); });
    jobs.post([&] { log.add("write 2"); });
    // Posting did not wait for the disk.
    EXPECT_TRUE(log.taken().empty());
    release.set_value();
    jobs.drain();
    EXPECT_THAT(log.taken(), ElementsAre("write 1", "reply 1", "read", "reply read", "write 2"));
  }
  ASSERT_EQ(job_threads.size(), 1u);
  EXPECT_NE(job_threads[0], std::this_thread::get_id());
}

TEST(FileJobs, EveryPostedJobRunsBeforeTheQueueIsGone) {
  Log log;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread opener;
  {
    FileJobs jobs([](FileJobs::Task) {});  // the event loop has ended: replies go nowhere
    jobs.post([released] { released.wait(); });
    for (int i = 0; i < 5; ++i) jobs.post([&log, i] { log.add("save " + std::to_string(i)); });
    opener = std::thread([&] { release.set_value(); });
  }  // quitting with saves still queued
  opener.join();
  EXPECT_THAT(log.taken(), ElementsAre("save 0", "save 1", "save 2", "save 3", "save 4"));
}

}  // namespace
}  // namespace nuvolet
