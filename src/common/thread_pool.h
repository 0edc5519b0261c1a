// One process-wide pool of worker threads, shared by every concurrent diff
// and patch so that parallel calls do not multiply threads.
//
// The pool's size is the number of cores the process may run on (its CPU
// affinity), or the value of the environment variable BZDELTA_THREADS when
// that is a positive number (read once, when the pool is first used). A size of 1 means no worker
// threads at all: work then runs inline on the caller.
//
// A pool that cannot start all its threads (a process-count limit, no
// address space left for their stacks) runs with the ones it got, down to
// none: size() is what it got, and with no threads submit runs the job
// inline. Starting threads never throws.
//
// Results of the engine never depend on the number of threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/call_context.h"
#include "common/result.h"

namespace bzdelta {

class ThreadPool {
 public:
  // Failures to inject, for tests: only the first `startable` threads
  // start, and submit throws std::bad_alloc once `submits` calls have
  // succeeded. SIZE_MAX: no failure.
  struct Faults {
    std::size_t startable = SIZE_MAX;
    std::size_t submits = SIZE_MAX;
  };

  // May throw std::bad_alloc (before any thread is started).
  explicit ThreadPool(std::size_t threads) : ThreadPool(threads, Faults{}) {}
  ThreadPool(std::size_t threads, const Faults& faults);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The shared pool, created on first use. Only that first call may throw
  // (std::bad_alloc); a failed one is tried again by the next call.
  static ThreadPool& shared();

  // Number of threads that may run work at once for the current call: the
  // worker threads that started (at least 1), or the call's thread count
  // (CallContext::threads) when that is smaller. Work is cut into pieces by
  // this number, so a call with threads = 1 runs serially.
  std::size_t size() const {
    const std::size_t limit = current_call().threads;
    return limit != 0 && limit < size_ ? limit : size_;
  }

  // Queues `job`; with no worker threads it runs inline, at once. The job
  // runs under the submitting thread's CallContext.
  // `job` must not throw. May throw std::bad_alloc, and then `job` has
  // not run and is not queued.
  void submit(std::function<void()> job);

  // submit for a job that may still run after its call has returned (one
  // that nobody waits for): it runs with the call's thread count but without
  // its cancel token, which the caller may have destroyed by then.
  void submit_outliving(std::function<void()> job);

  // For tests: submit throws std::bad_alloc once `n` more calls have
  // succeeded (SIZE_MAX: never again).
  void fail_submits_after(std::size_t n) { submits_left_.store(n); }

  // Runs one queued job on the calling thread, if any; true when it did.
  // Waiters call this so that a wait inside a pool thread cannot deadlock.
  bool run_one();

  // Waits until `done()` holds, running queued jobs on the calling thread
  // meanwhile (see run_one). `done` is called with `mu` held; whoever makes
  // it true notifies `cv` under `mu`. With nothing to run, the wait on `cv`
  // lasts at most a millisecond, since new jobs may be queued meanwhile.
  template <typename Done>
  void help_until(std::mutex& mu, std::condition_variable& cv, Done done) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (done()) return;
      }
      if (run_one()) continue;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(1), done);
    }
  }

 private:
  void worker();

  std::size_t size_;
  std::mutex mu_;
  std::condition_variable cv_;
  struct Job {
    std::function<void()> run;
    CallContext context;
  };
  // Runs `job` under its call's context.
  static void run_job(Job& job);

  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
  std::atomic<std::size_t> submits_left_{SIZE_MAX};
};

// A set of jobs that the caller waits for. While waiting, the caller runs
// queued jobs itself, so nested groups make progress on any pool size.
class TaskGroup {
 public:
  explicit TaskGroup(ThreadPool& pool = ThreadPool::shared()) : pool_(pool) {}
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // May throw std::bad_alloc; the job has then not run and the group
  // does not wait for it.
  void run(std::function<void()> job);
  void wait();

 private:
  ThreadPool& pool_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
};

// Runs fn(piece, from, to) over [0, count) cut into at most `pieces`
// contiguous pieces of equal length (a multiple of `align`, the last one
// taking the rest), piece 0 on the calling thread and the others on `pool`,
// and returns when all have run. Empty pieces are not run. With one piece
// (or a pool without threads) everything runs on the caller. May throw
// std::bad_alloc when a piece cannot be queued; the pieces already queued
// have then run.
template <typename Fn>
void parallel_for(ThreadPool& pool, std::size_t count, std::size_t pieces, Fn&& fn,
                  std::size_t align = 1) {
  if (pieces <= 1 || count == 0) {
    if (count > 0) fn(std::size_t{0}, std::size_t{0}, count);
    return;
  }
  std::size_t step = (count + pieces - 1) / pieces;
  step = (step + align - 1) / align * align;
  TaskGroup group(pool);
  for (std::size_t k = 1; k < pieces && k * step < count; ++k) {
    const std::size_t from = k * step;
    const std::size_t to = k + 1 == pieces ? count : std::min(count, from + step);
    group.run([&fn, k, from, to] { fn(k, from, to); });
  }
  fn(std::size_t{0}, std::size_t{0}, std::min(count, step));
}

// How many of `cores` are not wanted by other runnable threads at this
// moment (from the kernel's count of runnable threads, less the caller, in
// the share of the system's processors this process may use), between 1
// and `cores`; `cores` when the count cannot be read. A snapshot
// for sizing work that waits on every one of its threads, where a thread
// that shares its core with another process stalls the rest.
std::size_t spare_cores(std::size_t cores);

}  // namespace bzdelta
