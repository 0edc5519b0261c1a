// Searches run ahead of the scan on the shared thread pool.
//
// The scan asks for matches at increasing cursors, mostly one position after
// the other while it looks for a match worth an entry, and with a jump past
// each accepted match. Helper jobs on the pool search the few positions just
// after the scan's cursor and leave the results in a small ring; the scan
// takes a result when it is there, waits when a helper is on it, and
// otherwise searches itself, so it never depends on the pool having time.
// Helpers run in short slices and requeue themselves, so compression jobs and
// other operations on the pool keep their share. Every result is the pure
// function of its cursor that FastMatchIndex::find is, so the patch does not
// depend on the number of threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include "common/thread_pool.h"
#include "diff/fast_finder.h"

namespace bzdelta {

template <typename Index>
class LookaheadFinder {
 public:
  // May throw std::bad_alloc.
  LookaheadFinder(const FastMatchIndex<Index>& index, std::uint64_t n,
                  ThreadPool& pool = ThreadPool::shared())
      : index_(index), n_(n) {
    const std::size_t helpers = pool.size() > 1 ? std::max<std::size_t>(1, (pool.size() - 1) * 2 / 3) : 0;
    if (helpers == 0 || n < 2) return;
    shared_ = std::make_shared<Shared>();
    shared_->index = &index;
    shared_->pool = &pool;
    shared_->n = n;
    shared_->owner = std::this_thread::get_id();
    shared_->window = 2 * helpers;
    for (std::size_t h = 0; h < helpers; ++h) submit(shared_);
  }
  // Stops the helpers and waits until none of them searches any more.
  ~LookaheadFinder() {
    if (!shared_) return;
    shared_->stop.store(true);
    while (shared_->active.load() != 0) std::this_thread::yield();
  }
  LookaheadFinder(const LookaheadFinder&) = delete;
  LookaheadFinder& operator=(const LookaheadFinder&) = delete;

  Match find(std::uint64_t cursor) {
    if (!shared_) return index_.find(cursor, state_);
    Shared& s = *shared_;
    s.frontier.store(cursor + 1, std::memory_order_release);
    Slot& slot = s.ring[cursor % kRing];
    for (;;) {
      const std::uint64_t tag = slot.tag.load(std::memory_order_acquire);
      if (tag == cursor * 4 + kDone) return slot.result;
      if (tag != cursor * 4 + kClaimed) break;
      std::this_thread::yield();
    }
    return index_.find(cursor, state_);
  }

 private:
  static constexpr std::uint64_t kRing = 256;
  static constexpr std::uint64_t kClaimed = 1;
  static constexpr std::uint64_t kDone = 2;

  // A ring slot holds position tag / 4 in state tag % 4. Only the helper that
  // claimed a slot writes it; a claimed slot is never taken over.
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> tag{0};
    Match result;
  };

  struct Shared {
    const FastMatchIndex<Index>* index = nullptr;
    ThreadPool* pool = nullptr;
    std::uint64_t n = 0;
    std::uint64_t window = 0;
    std::thread::id owner;
    std::atomic<std::uint64_t> frontier{0};
    std::atomic<bool> stop{false};
    std::atomic<int> active{0};
    Slot ring[kRing];
  };

  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // Searches p into its slot unless another helper has it or it is there.
  static bool search_into_ring(Shared& s, std::uint64_t p, FastSearchState& state) {
    Slot& slot = s.ring[p % kRing];
    std::uint64_t tag = slot.tag.load(std::memory_order_relaxed);
    if (tag % 4 == kClaimed || tag == p * 4 + kDone) return false;
    if (!slot.tag.compare_exchange_strong(tag, p * 4 + kClaimed)) return false;
    const Match m = s.index->find(p, state);
    slot.result = m;
    slot.tag.store(p * 4 + kDone, std::memory_order_release);
    // When the scan accepts this match it continues right after it.
    const std::uint64_t next = p + m.len;
    if (m.len > 1 && next < s.n && next >= s.frontier.load(std::memory_order_relaxed) + s.window) {
      search_into_ring(s, next, state);
    }
    return true;
  }

  static void submit(const std::shared_ptr<Shared>& shared) {
    shared->pool->submit([shared] { run_slice(shared); });
  }

  // One slice of a helper: searches ahead of the frontier for a few
  // milliseconds, then requeues itself.
  static void run_slice(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    // Counted before the check, so that the destructor either sees this
    // helper running or this helper sees the stop.
    s.active.fetch_add(1);
    // A pool thread waiting in a task group may pick this job up; on the
    // scan's own thread it would never return.
    if (s.stop.load() || std::this_thread::get_id() == s.owner) {
      s.active.fetch_sub(1);
      return;
    }
    FastSearchState state;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    unsigned idle = 0;
    while (!s.stop.load(std::memory_order_relaxed)) {
      const std::uint64_t f = s.frontier.load(std::memory_order_acquire);
      bool worked = false;
      for (std::uint64_t p = f; p < f + s.window && p < s.n; ++p) {
        if (search_into_ring(s, p, state)) {
          worked = true;
          break;
        }
      }
      if (!worked) {
        if (++idle % 64 == 0 && std::chrono::steady_clock::now() > until) break;
        std::this_thread::yield();
      } else if (idle++ % 64 == 0 && std::chrono::steady_clock::now() > until) {
        break;
      }
    }
    const bool again = !s.stop.load();
    s.active.fetch_sub(1);
    if (again) submit(shared);
  }

  const FastMatchIndex<Index>& index_;
  std::uint64_t n_;
  FastSearchState state_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace bzdelta
