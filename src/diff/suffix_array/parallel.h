// The induced sort's parallel machinery: the team that runs the pieces of
// the blocked induction scans, the thread settings of one sort, and the
// splits of the linear passes into pool jobs.
//
// Internal to induced_sort.cc, the one translation unit that includes it:
// the code keeps internal linkage there, so the compiler sees every call
// and inlines the hot loops as in a single file.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "common/call_context.h"
#include "common/thread_pool.h"

namespace bzdelta {
namespace {

// One slot of the cache of a blocked induction scan (induction.h).
template <typename I>
struct CacheEntry {
  I sym;  // bucket of the induced suffix, then its slot; negative: none
  I val;  // the value to store
};

// Threads that stay with one scan and take the pieces of its blocks as they
// come: a block needs no thread wake-ups, and the scan never waits for a
// thread to join (pieces nobody has taken run on the scanning thread).
class Team {
 public:
  // May throw std::bad_alloc, once the helpers started so far have ended.
  Team(ThreadPool& pool, std::size_t helpers) : group_(pool) {
    try {
      for (std::size_t h = 0; h < helpers; ++h) group_.run([this] { help(); });
    } catch (...) {
      // They stop only when told, and must end while the members they read
      // are still there.
      stop_.store(true, std::memory_order_release);
      group_.wait();
      throw;
    }
  }
  ~Team() {
    stop_.store(true, std::memory_order_release);
    group_.wait();
  }
  Team(const Team&) = delete;
  Team& operator=(const Team&) = delete;

  // Runs job(p) for p = 0 .. pieces - 1 (at most 255) and returns when all
  // have run.
  template <typename F>
  void run(std::uint32_t pieces, F& f) {
    job_ = [](void* ctx, std::uint32_t p) { (*static_cast<F*>(ctx))(p); };
    ctx_ = &f;
    done_.store(0, std::memory_order_relaxed);
    const std::uint64_t epoch = (word_.load(std::memory_order_relaxed) >> 16) + 1;
    word_.store(epoch << 16 | std::uint64_t{pieces} << 8, std::memory_order_release);
    work(epoch);
    while (done_.load(std::memory_order_acquire) != pieces) pause();
  }

 private:
  static void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
  }

  // Takes pieces of the given epoch until none is left. The epoch, the piece
  // count and the next piece share one word, so a claim made with a word
  // read in an earlier round fails instead of running a piece of the new
  // one.
  void work(std::uint64_t epoch) {
    std::uint64_t w = word_.load(std::memory_order_acquire);
    for (;;) {
      if ((w >> 16) != epoch) return;
      const std::uint32_t p = static_cast<std::uint32_t>(w & 0xFF);
      if (p >= static_cast<std::uint32_t>((w >> 8) & 0xFF)) return;
      if (word_.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) {
        job_(ctx_, p);
        done_.fetch_add(1, std::memory_order_acq_rel);
        w = word_.load(std::memory_order_acquire);
      }
    }
  }

  void help() {
    std::uint64_t seen = 0;
    int idle = 0;
    while (!stop_.load(std::memory_order_acquire)) {
      const std::uint64_t epoch = word_.load(std::memory_order_acquire) >> 16;
      if (epoch != seen) {
        work(epoch);
        seen = epoch;
        idle = 0;
      } else if (++idle < 256) {
        pause();
      } else {
        std::this_thread::yield();
      }
    }
  }

  TaskGroup group_;
  std::atomic<std::uint64_t> word_{0};  // epoch << 16 | pieces << 8 | next piece
  std::atomic<std::uint32_t> done_{0};
  std::atomic<bool> stop_{false};
  void (*job_)(void*, std::uint32_t) = nullptr;
  void* ctx_ = nullptr;
};

template <typename I>
struct Parallel {
  ThreadPool* pool = nullptr;
  I threads = 1;
  I chunk = 0;  // slots per thread in one block
  std::size_t min_length = 0;
  bool doubling = true;          // see SaBuildOptions::reduce_by_doubling
  bool doubling_on_heap = true;  // see SaBuildOptions::doubling_heap_min_threads
  CacheEntry<I>* cache = nullptr;
  I* counts = nullptr;   // threads x 256 bucket counts
  Team* team = nullptr;  // set during a scan

  bool active(I n) const {
    return cache != nullptr && threads > 1 && static_cast<std::size_t>(n) >= min_length;
  }

  // Calls f(p) for p = 0 .. pieces - 1 at once.
  template <typename F>
  void run_pieces(I pieces, F&& f) const {
    if (pieces <= 1) {
      f(I{0});
      return;
    }
    auto g = [&f](std::uint32_t p) { f(static_cast<I>(p)); };
    team->run(static_cast<std::uint32_t>(pieces), g);
  }

  // Calls f(begin, end) on up to `threads` pieces of [begin, end) at once.
  template <typename F>
  void for_pieces(I begin, I end, F&& f, I min_piece = 4096) const {
    const I len = end - begin;
    I pieces = std::min<I>(threads, len / std::max<I>(min_piece, 1));
    if (pieces <= 1) {
      f(begin, end);
      return;
    }
    const I step = len / pieces;
    auto g = [&](std::uint32_t q) {
      const I p = static_cast<I>(q);
      const I b = begin + p * step;
      f(b, p + 1 == pieces ? end : b + step);
    };
    team->run(static_cast<std::uint32_t>(pieces), g);
  }
};

// ---------------------------------------------------------------------------
// Parallel linear passes outside the induction scans: the fills, the LMS
// walks, the naming and the moves between the stages. Each cuts its range
// into at most kMaxPieces pieces and runs them as pool jobs; on one thread,
// or for short ranges, they are one piece on the calling thread.

constexpr int kMaxPieces = 64;

template <typename I>
struct Split {
  int count = 1;
  I bounds[kMaxPieces + 1] = {};
};

template <typename I>
Split<I> split(const Parallel<I>& par, I begin, I end) {
  Split<I> s;
  const I len = end - begin;
  if (par.pool != nullptr && par.threads > 1 && static_cast<std::size_t>(len) >= par.min_length) {
    const I piece = std::max<I>(par.chunk, 16);
    s.count = static_cast<int>(std::clamp<I>(len / piece, 1, std::min<I>(par.threads, kMaxPieces)));
  }
  const I step = len / s.count;
  for (int q = 0; q < s.count; ++q) s.bounds[q] = begin + static_cast<I>(q) * step;
  s.bounds[s.count] = end;
  return s;
}

// Runs f(q, begin, end) for every piece q of `s`, all at once.
template <typename I, typename F>
void run_split(const Parallel<I>& par, const Split<I>& s, F&& f) {
  if (s.count == 1) {
    f(0, s.bounds[0], s.bounds[1]);
    return;
  }
  TaskGroup group(*par.pool);
  for (int q = 1; q < s.count; ++q) group.run([&f, &s, q] { f(q, s.bounds[q], s.bounds[q + 1]); });
  f(0, s.bounds[0], s.bounds[1]);
  group.wait();
}

template <typename I>
void fill_zero(const Parallel<I>& par, I* a, I begin, I end) {
  if (end <= begin) return;
  // In steps, since the first touch of a large array's pages takes seconds:
  // a cancelled call stops within one, leaving the rest as it was.
  run_split(par, split(par, begin, end), [a](int, I b, I e) {
    static constexpr I kStep = I{1} << 24;
    for (I from = b; from < e; from += std::min(kStep, e - from)) {
      if (call_cancelled()) return;
      std::fill(a + from, a + from + std::min(kStep, e - from), I{0});
    }
  });
}

}  // namespace
}  // namespace bzdelta
