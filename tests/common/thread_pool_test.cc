// The pool when its threads cannot all be started, and task groups whose
// jobs cannot be queued.
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace bzdelta {
namespace {

using Faults = ThreadPool::Faults;

TEST(ThreadPool, RunsWithTheThreadsItCouldStart) {
  struct Case {
    std::size_t threads;
    std::size_t startable;
    std::size_t size;  // what size() reports
  };
  const std::vector<Case> cases = {
      {8, SIZE_MAX, 8}, {8, 8, 8}, {8, 3, 3}, {8, 1, 1}, {8, 0, 1}, {1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.startable) +
                 " startable");
    ThreadPool pool(c.threads, Faults{c.startable, SIZE_MAX});
    EXPECT_EQ(pool.size(), c.size);
    std::atomic<int> ran{0};
    {
      TaskGroup group(pool);
      for (int i = 0; i < 100; ++i) group.run([&ran] { ran.fetch_add(1); });
    }
    EXPECT_EQ(ran.load(), 100);
  }
}

TEST(ThreadPool, WithoutThreadsSubmitRunsTheJobAtOnceOnTheCaller) {
  for (std::size_t threads : {1, 4}) {
    SCOPED_TRACE(threads);
    ThreadPool pool(threads, Faults{0, SIZE_MAX});
    std::thread::id ran_on;
    pool.submit([&ran_on] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    EXPECT_FALSE(pool.run_one());
  }
}

TEST(ThreadPool, SubmitThatFailsNeitherRunsNorQueuesTheJob) {
  for (std::size_t startable : {0, 2}) {
    SCOPED_TRACE(startable);
    ThreadPool pool(4, Faults{startable, 0});
    bool ran = false;
    EXPECT_THROW(pool.submit([&ran] { ran = true; }), std::bad_alloc);
    EXPECT_FALSE(pool.run_one());
    EXPECT_FALSE(ran);
  }
}

// A job that cannot be queued is not waited for: the group's wait and its
// destructor return once the jobs queued before it have run.
TEST(TaskGroup, JobThatCannotBeQueuedIsNotWaitedFor) {
  for (std::size_t startable : {0, 3}) {
    for (std::size_t queued : {0, 1, 5}) {
      SCOPED_TRACE(std::to_string(startable) + " threads, " + std::to_string(queued) + " queued");
      ThreadPool pool(4, Faults{startable, queued});
      std::atomic<int> ran{0};
      {
        TaskGroup group(pool);
        for (std::size_t i = 0; i < queued; ++i) group.run([&ran] { ran.fetch_add(1); });
        EXPECT_THROW(group.run([&ran] { ran.fetch_add(100); }), std::bad_alloc);
        group.wait();
        EXPECT_EQ(ran.load(), static_cast<int>(queued));
        // The pool takes jobs again once it can.
        pool.fail_submits_after(SIZE_MAX);
        group.run([&ran] { ran.fetch_add(1); });
      }
      EXPECT_EQ(ran.load(), static_cast<int>(queued) + 1);
    }
  }
}

}  // namespace
}  // namespace bzdelta
