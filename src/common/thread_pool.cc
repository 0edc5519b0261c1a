#include "common/thread_pool.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <system_error>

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
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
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
  static ThreadPool* pool = new ThreadPool(configured_threads());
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
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
}

bool ThreadPool::run_one() {
  std::function<void()> job;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.empty()) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
  }
  job();
  return true;
}

void ThreadPool::worker() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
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
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (pending_ == 0) return;
    }
    if (pool_.run_one()) continue;
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(1), [this] { return pending_ == 0; });
  }
}

std::size_t spare_cores(std::size_t cores) {
  if (cores <= 1) return 1;
  // The fourth field of /proc/loadavg is "runnable/total", the runnable
  // count taken now (the reader included), not averaged.
  std::FILE* f = std::fopen("/proc/loadavg", "re");
  if (f == nullptr) return cores;
  unsigned long runnable = 0;
  const int got = std::fscanf(f, "%*f %*f %*f %lu/", &runnable);
  std::fclose(f);
  if (got != 1 || runnable == 0) return cores;
  const std::size_t others = static_cast<std::size_t>(runnable - 1);
  return others >= cores ? 1 : cores - others;
}

}  // namespace bzdelta
