// The pool when its threads cannot all be started, task groups whose jobs
// cannot be queued, and task groups nested inside the jobs of others on the
// same pool.
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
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

// A job that may outlive its call runs with the call's thread count but
// never sees its cancel token, on a pool with threads and on one without.
TEST(ThreadPool, OutlivingJobsRunWithoutTheCallsToken) {
  for (std::size_t startable : {0, 2}) {
    SCOPED_TRACE(startable);
    ThreadPool pool(4, Faults{startable, SIZE_MAX});
    CancelToken token;
    const CallScope call(CallContext{3, &token});
    std::atomic<bool> ran{false};
    CallContext seen{0, &token};
    pool.submit_outliving([&] {
      seen = current_call();
      ran.store(true);
    });
    while (!ran.load()) {
      if (!pool.run_one()) std::this_thread::yield();
    }
    EXPECT_EQ(seen.threads, 3u);
    EXPECT_EQ(seen.cancel, nullptr);
    // The caller's own context is as it was.
    EXPECT_EQ(current_call().cancel, &token);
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

// Pools of one thread (no workers: every job runs on the caller), of two,
// and of more threads than the machine may have.
const std::size_t kPoolSizes[] = {1, 2, 3, 16};

// Each job of a group runs a group of its own on the same pool, with more
// outer jobs than threads, so that every worker ends up waiting inside a
// job: the waits must run the queued inner jobs themselves. Each inner wait
// returns only once its own jobs have run, whether it is called or left to
// the destructor.
TEST(TaskGroup, NestedGroupsOnTheSamePoolRunEveryJob) {
  constexpr int kOuter = 24, kInner = 10;
  for (std::size_t threads : kPoolSizes) {
    for (bool explicit_wait : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + " threads" +
                   (explicit_wait ? ", inner wait()" : ", inner destructor"));
      ThreadPool pool(threads);
      std::atomic<int> outer_ran{0}, inner_ran{0}, inner_seen_complete{0};
      {
        TaskGroup outer(pool);
        for (int i = 0; i < kOuter; ++i) {
          outer.run([&pool, &outer_ran, &inner_ran, &inner_seen_complete, explicit_wait] {
            std::atomic<int> mine{0};
            {
              TaskGroup inner(pool);
              for (int j = 0; j < kInner; ++j) {
                inner.run([&mine, &inner_ran] {
                  mine.fetch_add(1);
                  inner_ran.fetch_add(1);
                });
              }
              if (explicit_wait) inner.wait();
            }
            if (mine.load() == kInner) inner_seen_complete.fetch_add(1);
            outer_ran.fetch_add(1);
          });
        }
        outer.wait();
        EXPECT_EQ(outer_ran.load(), kOuter);
      }
      EXPECT_EQ(inner_ran.load(), kOuter * kInner);
      EXPECT_EQ(inner_seen_complete.load(), kOuter);
      EXPECT_FALSE(pool.run_one()) << "a job was left in the queue";
    }
  }
}

// Groups nested four deep, three jobs at each level: 3 + 9 + 27 + 81 jobs,
// each of the 81 leaves once.
TEST(TaskGroup, DeeplyNestedGroupsRunEveryJobOnce) {
  static constexpr int kDepth = 4, kFanOut = 3;
  for (std::size_t threads : kPoolSizes) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ThreadPool pool(threads);
    std::atomic<int> jobs{0};
    std::vector<std::atomic<int>> leaves(81);
    std::function<void(int, int)> fan_out = [&](int depth, int index) {
      jobs.fetch_add(1);
      if (depth == kDepth) {
        leaves[static_cast<std::size_t>(index)].fetch_add(1);
        return;
      }
      TaskGroup group(pool);
      for (int k = 0; k < kFanOut; ++k) {
        group.run([&fan_out, depth, index, k] { fan_out(depth + 1, index * kFanOut + k); });
      }
    };
    {
      TaskGroup top(pool);
      for (int k = 0; k < kFanOut; ++k) top.run([&fan_out, k] { fan_out(1, k); });
    }
    EXPECT_EQ(jobs.load(), 3 + 9 + 27 + 81);
    for (std::size_t i = 0; i < leaves.size(); ++i) {
      EXPECT_EQ(leaves[i].load(), 1) << "leaf " << i;
    }
  }
}

// With a pool of one thread every job, nested or not, runs on the caller.
TEST(TaskGroup, NestedGroupsOnAPoolOfOneRunOnTheCaller) {
  ThreadPool pool(1);
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int> elsewhere{0}, ran{0};
  {
    TaskGroup outer(pool);
    for (int i = 0; i < 5; ++i) {
      outer.run([&] {
        if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
        TaskGroup inner(pool);
        for (int j = 0; j < 5; ++j) {
          inner.run([&] {
            if (std::this_thread::get_id() != caller) elsewhere.fetch_add(1);
            ran.fetch_add(1);
          });
        }
      });
    }
  }
  EXPECT_EQ(ran.load(), 25);
  EXPECT_EQ(elsewhere.load(), 0);
}

TEST(ParallelFor, EveryIndexOnceInAlignedPiecesOfTheRange) {
  struct Case {
    std::size_t count, pieces, align;
  };
  const Case cases[] = {{0, 4, 1},     {1, 4, 1},     {7, 1, 1},   {7, 3, 1},     {100, 7, 1},
                        {100, 200, 1}, {1000, 4, 64}, {65, 4, 64}, {4096, 16, 64}};
  for (std::size_t threads : {1, 3, 8}) {
    ThreadPool pool(threads);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.count) + " in " + std::to_string(c.pieces) + " aligned to " +
                   std::to_string(c.align) + ", " + std::to_string(threads) + " threads");
      std::vector<std::atomic<int>> seen(c.count);
      std::vector<std::atomic<int>> piece_runs(c.pieces + 1);
      std::atomic<bool> misaligned{false};
      parallel_for(
          pool, c.count, c.pieces,
          [&](std::size_t piece, std::size_t from, std::size_t to) {
            if (from % c.align != 0 || from >= to) misaligned = true;
            if (piece < piece_runs.size()) piece_runs[piece].fetch_add(1);
            for (std::size_t i = from; i < to; ++i) seen[i].fetch_add(1);
          },
          c.align);
      EXPECT_FALSE(misaligned.load());
      for (std::size_t i = 0; i < c.count; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i;
      std::size_t pieces_run = 0;
      for (auto& r : piece_runs) {
        EXPECT_LE(r.load(), 1);
        pieces_run += static_cast<std::size_t>(r.load());
      }
      EXPECT_LE(pieces_run, std::max<std::size_t>(c.pieces, 1));
      EXPECT_EQ(piece_runs[c.pieces].load(), 0);
    }
  }
}

}  // namespace
}  // namespace bzdelta
