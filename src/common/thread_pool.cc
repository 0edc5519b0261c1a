#include "common/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "common/platform/platform.h"

namespace bzdelta {

namespace {

std::size_t configured_threads() {
  if (const char* env = std::getenv("BZDELTA_THREADS")) {
    char* end = nullptr;
    long n = std::strtol(env, &end, 10);
    if (end != env && *end == '\0' && n > 0) return static_cast<std::size_t>(n);
  }
  // The cores this process may run on (taskset, cgroup cpusets), not all
  // the online ones: more threads than that only contend.
  return platform::usable_processors();
}

// Under an address-space limit, as many threads as fit in half of the room
// the limit leaves. Each thread reserves its stack and, with glibc, a malloc
// arena of up to 64 MiB the first time it allocates; a pool that took all
// the room left would starve the work it runs and the host process (a
// JavaScript engine's heap) even though every thread started.
std::size_t threads_that_fit(std::size_t wanted) {
  const auto space = platform::address_space_limit();
  if (!space) return wanted;
  const std::uint64_t used = space->used;
  const std::uint64_t limit = space->limit;
  if (used >= limit) return 1;
  const std::uint64_t stack_size = space->thread_stack;
  const std::uint64_t per_thread = stack_size + (std::uint64_t{64} << 20);
  const std::uint64_t fit = (limit - used) / 2 / per_thread;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(fit, 1, wanted));
}

}  // namespace

ThreadPool::ThreadPool(std::size_t threads, const Faults& faults)
    : size_(threads == 0 ? 1 : threads), submits_left_(faults.submits) {
  if (size_ == 1) return;
  try {
    threads_.reserve(size_);
  } catch (const std::bad_alloc&) {
    size_ = 1;
    return;
  }
  // pthread_create fails with EAGAIN under a process-count limit or when a
  // stack cannot be mapped; std::thread reports that as std::system_error.
  for (std::size_t i = 0; i < size_ && i < faults.startable; ++i) {
    try {
      threads_.emplace_back([this] { worker(); });
    } catch (const std::system_error&) {
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  size_ = std::max<std::size_t>(threads_.size(), 1);
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

ThreadPool& ThreadPool::shared() {
  // Never destroyed: workers may still be parked when static destructors run
  // (process.exit with tasks in flight), and joining them there could hang.
  static ThreadPool* pool = new ThreadPool(threads_that_fit(configured_threads()));
  return *pool;
}

void ThreadPool::submit(std::function<void()> job) {
  std::size_t left = submits_left_.load(std::memory_order_relaxed);
  while (left != SIZE_MAX) {
    if (left == 0) throw std::bad_alloc();
    if (submits_left_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) break;
  }
  if (threads_.empty()) {
    job();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(Job{std::move(job), current_call()});
  }
  cv_.notify_one();
}

void ThreadPool::submit_outliving(std::function<void()> job) {
  const CallScope scope(CallContext{current_call().threads, nullptr});
  submit(std::move(job));
}

void ThreadPool::run_job(Job& job) {
  CallScope scope(job.context);
  job.run();
}

bool ThreadPool::run_one() {
  Job job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  run_job(job);
  return true;
}

void ThreadPool::worker() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    run_job(job);
  }
}

void TaskGroup::run(std::function<void()> job) {
  // Counted before it is queued, so that a thread that runs it at once
  // cannot take the count below zero; taken back when it could not be.
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++pending_;
  }
  try {
    pool_.submit([this, job = std::move(job)] {
      job();
      std::lock_guard<std::mutex> lock(mu_);
      if (--pending_ == 0) cv_.notify_all();
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(mu_);
    if (--pending_ == 0) cv_.notify_all();
    throw;
  }
}

void TaskGroup::wait() {
  pool_.help_until(mu_, cv_, [this] { return pending_ == 0; });
}

std::size_t spare_cores(std::size_t cores) {
  if (cores <= 1) return 1;
  // Threads runnable now, this one included: the least of a few looks a
  // millisecond apart, so that a thread that is runnable for a moment (a
  // kernel worker, a shell) does not count.
  std::optional<std::size_t> runnable;
  for (int look = 0; look < 3; ++look) {
    if (look > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto now = platform::runnable_threads();
    if (!now) return cores;
    runnable = runnable ? std::min(*runnable, *now) : *now;
  }
  // The count is of the whole system; a process held to some of its
  // processors (taskset, a cpuset) meets only their share of the others.
  const std::size_t usable = platform::usable_processors();
  const std::size_t online = std::max(platform::online_processors(), usable);
  const std::size_t others = (*runnable - 1) * usable / online;
  return others >= cores ? 1 : cores - others;
}

}  // namespace bzdelta
