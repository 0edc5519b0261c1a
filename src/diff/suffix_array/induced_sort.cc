// Induced sorting (SA-IS), with these choices:
//  - the string is taken to end in a virtual sentinel smaller than every
//    character, so the empty suffix sorts first and a proper prefix before
//    the longer strings that start with it;
//  - no type array: a slot's sign tells during each induction pass whether
//    the suffix in front of it still has to be induced (the bitwise
//    complement marks the ones that do not), and types are recomputed from
//    the characters where needed;
//  - the reduced problem, its names and the recursion live inside the
//    suffix array itself; bucket tables live in its free part when they fit;
//  - the induction loops prefetch the characters they will read a fixed
//    distance ahead, because those loads are random and dominate the time;
//  - on a pool of several threads, large strings (at every recursion level)
//    run the induction scans block by block with the random loads spread
//    over the threads, and the linear passes between them piece by piece;
//    every schedule gives the same array as the serial code.
#include "diff/suffix_array/induced_sort.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/thread_pool.h"

namespace bzdelta {

namespace {

// How many slots ahead the induction loops prefetch.
constexpr std::ptrdiff_t kPrefetchDistance = 32;

template <typename T>
inline void prefetch_read(const T* base, std::ptrdiff_t index) {
  // Integer arithmetic: the index may be outside the array for slots that do
  // not hold a position yet; a prefetch of such an address is harmless.
  __builtin_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(base) +
                                                   static_cast<std::uintptr_t>(index) * sizeof(T)),
                     0, 3);
}

// Adds the counts of the bytes t[b .. e) to cnt[0 .. 256). Four interleaved
// histograms break the store-to-load chains on runs of one byte value.
template <typename I>
void add_byte_counts(const std::uint8_t* t, I b, I e, I* cnt) {
  I h[4][256] = {};
  I i = b;
  for (; i + 4 <= e; i += 4) {
    ++h[0][t[i]];
    ++h[1][t[i + 1]];
    ++h[2][t[i + 2]];
    ++h[3][t[i + 3]];
  }
  for (; i < e; ++i) ++h[0][t[i]];
  for (int c = 0; c < 256; ++c) cnt[c] += h[0][c] + h[1][c] + h[2][c] + h[3][c];
}

// Bucket tables of one recursion level: the bucket pointers, and the
// character counts when there is room to keep them (otherwise they are
// recounted from the string each time).
template <typename I, typename C>
class BucketTables {
 public:
  // `counted`: counts already holds the character counts.
  BucketTables(const C* t, I n, I k, I* counts, I* buckets, bool counted = false)
      : t_(t), n_(n), k_(k), counts_(counts), buckets_(buckets) {
    if (counts_ != nullptr && !counted) count(counts_);
  }

  I* buckets() const { return buckets_; }

  // buckets[c] = first slot of bucket c.
  void starts() {
    const I* cnt = source();
    I sum = 0;
    for (I c = 0; c < k_; ++c) {
      const I v = cnt[c];
      buckets_[c] = sum;
      sum += v;
    }
  }
  // buckets[c] = one past the last slot of bucket c.
  void ends() {
    const I* cnt = source();
    I sum = 0;
    for (I c = 0; c < k_; ++c) {
      sum += cnt[c];
      buckets_[c] = sum;
    }
  }

 private:
  const I* source() {
    if (counts_ != nullptr) return counts_;
    count(buckets_);
    return buckets_;
  }

  void count(I* cnt) const {
    std::fill(cnt, cnt + k_, I{0});
    if constexpr (sizeof(C) == 1) {
      add_byte_counts(t_, I{0}, n_, cnt);
    } else {
      for (I i = 0; i < n_; ++i) ++cnt[t_[i]];
    }
  }

  const C* t_;
  I n_;
  I k_;
  I* counts_;
  I* buckets_;
};

// Moves the LMS positions that the partial scans left complemented to
// sa[0 .. m); returns m.
template <typename I>
I collect_sorted_lms(I* sa, I n) {
  I m = 0;
  for (I i = 0; i < n; ++i) {
    const I v = sa[i];
    if (v < 0) sa[m++] = ~v;
  }
  return m;
}

// First induction: from the LMS suffixes placed at their bucket ends in any
// order, sorts the LMS substrings. Afterwards sa[0 .. m) holds the LMS
// positions ordered by their substrings; returns m.
template <typename I, typename C>
I sort_lms_substrings_serial(const C* t, I* sa, I n, BucketTables<I, C>& tables) {
  I* bkt = tables.buckets();
  // L pass. A positive slot still induces its predecessor; a complemented
  // one is an L-type suffix whose predecessor is S-type, kept for the S pass.
  tables.starts();
  {
    I j = n - 1;
    C c1 = t[j];
    I* b = sa + bkt[c1];
    *b++ = (j > 0 && t[j - 1] < c1) ? ~j : j;
    for (I i = 0; i < n; ++i) {
      if (i + kPrefetchDistance < n) prefetch_read(t, std::ptrdiff_t{sa[i + kPrefetchDistance]} - 1);
      j = sa[i];
      if (j > 0) {
        sa[i] = 0;
        --j;
        const C c0 = t[j];
        if (c0 != c1) {
          bkt[c1] = static_cast<I>(b - sa);
          c1 = c0;
          b = sa + bkt[c1];
        }
        *b++ = (j > 0 && t[j - 1] < c1) ? ~j : j;
      } else if (j < 0) {
        sa[i] = ~j;
      }
    }
  }
  // S pass. LMS suffixes are written complemented and stay so; everything
  // else is cleared once it has induced its predecessor.
  tables.ends();
  {
    C c1 = 0;
    I* b = sa + bkt[c1];
    for (I i = n - 1; i >= 0; --i) {
      if (i >= kPrefetchDistance) prefetch_read(t, std::ptrdiff_t{sa[i - kPrefetchDistance]} - 1);
      I j = sa[i];
      if (j > 0) {
        sa[i] = 0;
        --j;
        const C c0 = t[j];
        if (c0 != c1) {
          bkt[c1] = static_cast<I>(b - sa);
          c1 = c0;
          b = sa + bkt[c1];
        }
        // Position 0 starts no LMS substring and induces nothing: drop it.
        *--b = j == 0 ? 0 : (t[j - 1] > c1 ? ~j : j);
      }
    }
  }
  return collect_sorted_lms(sa, n);
}

// Final induction: from the sorted LMS suffixes at their bucket ends, fills
// sa[0 .. n) with the whole suffix array.
template <typename I, typename C>
void induce_all_serial(const C* t, I* sa, I n, BucketTables<I, C>& tables) {
  I* bkt = tables.buckets();
  tables.starts();
  {
    I j = n - 1;
    C c1 = t[j];
    I* b = sa + bkt[c1];
    *b++ = (j > 0 && t[j - 1] < c1) ? ~j : j;
    for (I i = 0; i < n; ++i) {
      if (i + kPrefetchDistance < n) prefetch_read(t, std::ptrdiff_t{sa[i + kPrefetchDistance]} - 1);
      j = sa[i];
      sa[i] = ~j;
      if (j > 0) {
        --j;
        const C c0 = t[j];
        if (c0 != c1) {
          bkt[c1] = static_cast<I>(b - sa);
          c1 = c0;
          b = sa + bkt[c1];
        }
        *b++ = (j > 0 && t[j - 1] < c1) ? ~j : j;
      }
    }
  }
  tables.ends();
  {
    C c1 = 0;
    I* b = sa + bkt[c1];
    for (I i = n - 1; i >= 0; --i) {
      if (i >= kPrefetchDistance) prefetch_read(t, std::ptrdiff_t{sa[i - kPrefetchDistance]} - 1);
      I j = sa[i];
      if (j > 0) {
        --j;
        const C c0 = t[j];
        if (c0 != c1) {
          bkt[c1] = static_cast<I>(b - sa);
          c1 = c0;
          b = sa + bkt[c1];
        }
        *--b = (j == 0 || t[j - 1] > c1) ? ~j : j;
      } else {
        sa[i] = ~j;
      }
    }
  }
}

template <typename C>
inline bool substrings_equal(const C* a, const C* b, std::size_t len) {
  if constexpr (sizeof(C) == 1) {
    return std::memcmp(a, b, len) == 0;
  } else {
    return std::equal(a, a + len, b);
  }
}

// Owns a bucket table that did not fit into the suffix array's free part.
template <typename I>
struct HeapTable {
  std::unique_ptr<I[]> data;
  bool allocate(I k) {
    data.reset(new (std::nothrow) I[static_cast<std::size_t>(k)]);
    return data != nullptr;
  }
};


// ---------------------------------------------------------------------------
// Parallel induction.
//
// An induction scan reads the slots in order; each filled slot may induce
// one suffix into the current end of its bucket. The costly part is the
// random load of the character in front of each suffix. The blocked scan
// splits the array into blocks of threads x block_slots_per_thread slots and
// runs each block in three steps:
//  1. gather (parallel): for every slot, the induced (bucket, value) pair is
//     computed from the slot as it stands and kept in a cache;
//  2. place (serial): the cache is walked in scan order, each pair takes its
//     slot from the bucket pointers; a pair whose slot falls inside the block
//     itself (later in scan order) is written into the cache instead, where
//     the walk then finds it, exactly as the serial scan would have read it;
//  3. scatter (parallel): every pair is stored into its slot.
// The bucket pointers advance in the same order as in the serial scan, so
// the result is the same for any number of threads.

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
  bool doubling = true;  // see SaBuildOptions::reduce_by_doubling
  CacheEntry<I>* cache = nullptr;
  I* counts = nullptr;  // threads x 256 bucket counts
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

// The four induction scans. Reading slot value v leaves after(v) in the
// slot; when v > 0 it induces suffix j = v - 1 with value mark(t, j, t[j]).
struct PartialL {
  static constexpr bool kForward = true;
  template <typename I>
  static I after(I v) { return v < 0 ? ~v : 0; }
  template <typename I, typename C>
  static I mark(const C* t, I j, C c) { return (j > 0 && t[j - 1] < c) ? ~j : j; }
};
struct PartialS {
  static constexpr bool kForward = false;
  template <typename I>
  static I after(I v) { return v > 0 ? 0 : v; }
  template <typename I, typename C>
  static I mark(const C* t, I j, C c) { return j == 0 ? 0 : (t[j - 1] > c ? ~j : j); }
};
struct FinalL {
  static constexpr bool kForward = true;
  template <typename I>
  static I after(I v) { return ~v; }
  template <typename I, typename C>
  static I mark(const C* t, I j, C c) { return (j > 0 && t[j - 1] < c) ? ~j : j; }
};
struct FinalS {
  static constexpr bool kForward = false;
  template <typename I>
  static I after(I v) { return v > 0 ? v : ~v; }
  template <typename I, typename C>
  static I mark(const C* t, I j, C c) { return (j == 0 || t[j - 1] > c) ? ~j : j; }
};

// The serial scan of the slots [b, e) of one pass (bucket pointers in bkt).
template <typename Pass, typename I, typename C>
void induce_range(const C* t, I* sa, I* bkt, I b, I e) {
  if constexpr (Pass::kForward) {
    // The pointer of the current bucket stays in a register.
    C c1 = 0;
    I* p = sa + bkt[c1];
    for (I i = b; i < e; ++i) {
      if (i + kPrefetchDistance < e) prefetch_read(t, std::ptrdiff_t{sa[i + kPrefetchDistance]} - 1);
      const I v = sa[i];
      sa[i] = Pass::after(v);
      if (v > 0) {
        const I j = v - 1;
        const C c = t[j];
        if (c != c1) {
          bkt[c1] = static_cast<I>(p - sa);
          c1 = c;
          p = sa + bkt[c1];
        }
        *p++ = Pass::mark(t, j, c);
      }
    }
    bkt[c1] = static_cast<I>(p - sa);
  } else {
    C c1 = 0;
    I* p = sa + bkt[c1];
    for (I i = e - 1; i >= b; --i) {
      if (i - kPrefetchDistance >= b) prefetch_read(t, std::ptrdiff_t{sa[i - kPrefetchDistance]} - 1);
      const I v = sa[i];
      sa[i] = Pass::after(v);
      if (v > 0) {
        const I j = v - 1;
        const C c = t[j];
        if (c != c1) {
          bkt[c1] = static_cast<I>(p - sa);
          c1 = c;
          p = sa + bkt[c1];
        }
        *--p = Pass::mark(t, j, c);
      }
    }
    bkt[c1] = static_cast<I>(p - sa);
  }
}

template <typename Pass, typename I>
void induce_bytes(const std::uint8_t* t, I* sa, I n, I* bkt, const Parallel<I>& par);

template <typename Pass, typename I, typename C>
void induce_blocked(const C* t, I* sa, I n, I* bkt, const Parallel<I>& shared) {
  if constexpr (sizeof(C) == 1) {
    return induce_bytes<Pass>(t, sa, n, bkt, shared);
  }
  std::optional<Team> team;
  Parallel<I> par = shared;
  CacheEntry<I>* const cache = par.cache;
  const I block = par.chunk * par.threads;
  if constexpr (Pass::kForward) {
    const I j = n - 1;
    const C c = t[j];
    sa[bkt[c]++] = Pass::mark(t, j, c);
  }
  auto gather = [&](I base, I b, I e) {
    for (I i = b; i < e; ++i) {
      if (i + kPrefetchDistance < e) prefetch_read(t, std::ptrdiff_t{sa[i + kPrefetchDistance]} - 1);
      const I v = sa[i];
      sa[i] = Pass::after(v);
      CacheEntry<I>& ce = cache[i - base];
      if (v > 0) {
        const I j = v - 1;
        const C c = t[j];
        ce.sym = static_cast<I>(c);
        ce.val = Pass::mark(t, j, c);
      } else {
        ce.sym = -1;
      }
    }
  };
  auto scatter = [&](I b, I e) {
    for (I k = b; k < e; ++k) {
      const CacheEntry<I> ce = cache[k];
      if (ce.sym >= 0) sa[ce.sym] = ce.val;
    }
  };
  // Writes the induced pair of value val into cache entry ne.
  auto refill = [&](CacheEntry<I>& ne, I val) {
    if (val > 0) {
      const I j = val - 1;
      const C c = t[j];
      ne.sym = static_cast<I>(c);
      ne.val = Pass::mark(t, j, c);
    } else {
      ne.sym = -1;
    }
  };
  constexpr bool kPrefetchBuckets = sizeof(C) > 1;
  for (I done = 0; done < n; done += block) {
    I s, e;
    if constexpr (Pass::kForward) {
      s = done;
      e = std::min<I>(n, done + block);
    } else {
      e = n - done;
      s = e > block ? e - block : 0;
    }
    const I len = e - s;
    if (!team) {
      team.emplace(*shared.pool, static_cast<std::size_t>(shared.threads - 1));
      par.team = &*team;
    }
    par.for_pieces(s, e, [&](I b, I x) { gather(s, b, x); });
    if constexpr (Pass::kForward) {
      for (I k = 0; k < len; ++k) {
        if constexpr (kPrefetchBuckets) {
          if (k + kPrefetchDistance < len) prefetch_read(bkt, cache[k + kPrefetchDistance].sym);
        }
        CacheEntry<I>& ce = cache[k];
        const I c = ce.sym;
        if (c < 0) continue;
        const I d = bkt[c]++;
        ce.sym = d;
        if (d < e) {
          const I val = ce.val;
          ce.val = Pass::after(val);
          refill(cache[d - s], val);
        }
      }
    } else {
      for (I k = len - 1; k >= 0; --k) {
        if constexpr (kPrefetchBuckets) {
          if (k >= kPrefetchDistance) prefetch_read(bkt, cache[k - kPrefetchDistance].sym);
        }
        CacheEntry<I>& ce = cache[k];
        const I c = ce.sym;
        if (c < 0) continue;
        const I d = --bkt[c];
        ce.sym = d;
        if (d >= s) {
          const I val = ce.val;
          ce.val = Pass::after(val);
          refill(cache[d - s], val);
        }
      }
    }
    par.for_pieces(I{0}, len, scatter);
  }
}

// The scans over a byte string. Here a block is cut so that no suffix that
// it induces can land inside it: the next target of bucket c is its pointer
// bkt[c] (forward) or bkt[c] - 1 (backward), and only pointers still ahead
// of the scan can move. Every slot of such a block is final when the block
// is gathered, and the pairs of the block can be placed in parallel: each
// piece counts its pairs per bucket, the serial step turns the counts into
// each piece's starting pointers (in scan order), and every piece then
// stores its own pairs. Where the cuts leave only short blocks (long runs
// of one byte, short periods) the scan runs serially for a stretch.
template <typename Pass, typename I>
void induce_bytes(const std::uint8_t* t, I* sa, I n, I* bkt, const Parallel<I>& shared) {
  using C = std::uint8_t;
  // The team starts with the first parallel block: scans that find none
  // (runs of one byte) keep the other threads idle.
  std::optional<Team> team;
  Parallel<I> par = shared;
  CacheEntry<I>* const cache = par.cache;
  const I max_block = par.chunk * par.threads;
  const I min_piece = std::min<I>(par.chunk, 2048);
  const I min_block = std::min<I>(max_block, 2 * min_piece);
  const I first_stretch = std::max<I>(min_block, 4096);
  I stretch = first_stretch;  // doubles while the cuts stay short
  I* const counts = par.counts;
  if constexpr (Pass::kForward) {
    const I j = n - 1;
    const C c = t[j];
    sa[bkt[c]++] = Pass::mark(t, j, c);
  }
  auto serial = [&](I b, I e) { induce_range<Pass>(t, sa, bkt, b, e); };
  // One safe block [s, e) in `pieces` pieces.
  auto parallel_block = [&](I s, I e) {
    const I len = e - s;
    const I pieces = std::max<I>(1, std::min<I>(par.threads, len / min_piece));
    const I step = len / pieces;
    auto piece_range = [&](I p, I& b, I& x) {
      b = s + p * step;
      x = p + 1 == pieces ? e : b + step;
    };
    if (pieces > 1 && !team) {
      team.emplace(*shared.pool, static_cast<std::size_t>(shared.threads - 1));
      par.team = &*team;
    }
    par.run_pieces(pieces, [&](I p) {
      I b, x;
      piece_range(p, b, x);
      I h[256] = {};
      for (I i = b; i < x; ++i) {
        if (i + kPrefetchDistance < x) prefetch_read(t, std::ptrdiff_t{sa[i + kPrefetchDistance]} - 1);
        const I v = sa[i];
        sa[i] = Pass::after(v);
        CacheEntry<I>& ce = cache[i - s];
        if (v > 0) {
          const I j = v - 1;
          const C c = t[j];
          ce.sym = c;
          ce.val = Pass::mark(t, j, c);
          ++h[c];
        } else {
          ce.sym = -1;
        }
      }
      std::copy(h, h + 256, counts + p * 256);
    });
    for (int c = 0; c < 256; ++c) {
      if constexpr (Pass::kForward) {
        for (I p = 0; p < pieces; ++p) {
          const I k = counts[p * 256 + c];
          counts[p * 256 + c] = bkt[c];
          bkt[c] += k;
        }
      } else {
        for (I p = pieces - 1; p >= 0; --p) {
          const I k = counts[p * 256 + c];
          bkt[c] -= k;
          counts[p * 256 + c] = bkt[c] + k;
        }
      }
    }
    par.run_pieces(pieces, [&](I p) {
      I b, x;
      piece_range(p, b, x);
      I* off = counts + p * 256;
      if constexpr (Pass::kForward) {
        for (I k = b - s; k < x - s; ++k) {
          const CacheEntry<I> ce = cache[k];
          if (ce.sym >= 0) sa[off[ce.sym]++] = ce.val;
        }
      } else {
        for (I k = x - s - 1; k >= b - s; --k) {
          const CacheEntry<I> ce = cache[k];
          if (ce.sym >= 0) sa[--off[ce.sym]] = ce.val;
        }
      }
    });
  };
  if constexpr (Pass::kForward) {
    I s = 0;
    while (s < n) {
      I e = std::min<I>(n, s + max_block);
      for (int c = 0; c < 256; ++c) {
        if (bkt[c] > s && bkt[c] < e) e = bkt[c];
      }
      if (e - s < min_block) {
        e = std::min<I>(n, s + stretch);
        serial(s, e);
        stretch = std::min<I>(stretch * 2, std::max<I>(max_block, first_stretch));
      } else {
        parallel_block(s, e);
        stretch = first_stretch;
      }
      s = e;
    }
  } else {
    I e = n;
    while (e > 0) {
      I s = e > max_block ? e - max_block : 0;
      for (int c = 0; c < 256; ++c) {
        if (bkt[c] < e && bkt[c] > s) s = bkt[c];
      }
      if (e - s < min_block) {
        s = e > stretch ? e - stretch : 0;
        serial(s, e);
        stretch = std::min<I>(stretch * 2, std::max<I>(max_block, first_stretch));
      } else {
        parallel_block(s, e);
        stretch = first_stretch;
      }
      e = s;
    }
  }
}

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
  run_split(par, split(par, begin, end), [a](int, I b, I e) { std::fill(a + b, a + e, I{0}); });
}

// First k >= i with t[k] != t[k + 1], looking no further than k = limit - 1;
// limit when there is none.
template <typename I, typename C>
I next_change(const C* t, I i, I limit) {
  I k = i;
  if constexpr (sizeof(C) == 1) {
    while (k + 9 <= limit) {
      std::uint64_t a, b;
      std::memcpy(&a, t + k, 8);
      std::memcpy(&b, t + k + 1, 8);
      if (a != b) break;
      k += 8;
    }
  }
  while (k < limit && t[k] == t[k + 1]) ++k;
  return k;
}

// The LMS positions of a string cut into pieces: the type of the suffix at
// each cut, and the number and the first LMS position of every piece.
template <typename I>
struct LmsPieces {
  Split<I> split;
  bool s_at[kMaxPieces + 1] = {};
  I count[kMaxPieces] = {};
  I first[kMaxPieces] = {};  // n when the piece has none
  I offset[kMaxPieces + 1] = {};  // LMS positions in the pieces before
};

// Calls f(p) for every LMS position p (an S-type suffix preceded by an
// L-type one) in [b, e), from right to left;
// `e_is_s` is the type of suffix e (unused when e == n).
template <typename I, typename C, typename F>
inline void each_lms_in_piece(const C* t, I n, I b, I e, bool e_is_s, F&& f) {
  if (n < 2 || e <= b) return;
  I i;
  bool next_s;
  C c1;
  if (e == n) {
    next_s = false;
    c1 = t[n - 1];
    i = n - 2;
  } else {
    next_s = e_is_s;
    c1 = t[e];
    i = e - 1;
    // Position e belongs to the next piece.
    const C c0 = t[i];
    next_s = (c0 < c1) | ((c0 == c1) & next_s);
    c1 = c0;
    --i;
  }
  const I stop = b > 0 ? b - 1 : 0;
  for (; i >= stop; --i) {
    const C c0 = t[i];
    const bool s = (c0 < c1) | ((c0 == c1) & next_s);
    if (!s && next_s) f(i + 1);
    next_s = s;
    c1 = c0;
  }
}

template <typename I, typename C>
void find_lms_pieces(const C* t, I n, const Parallel<I>& par, LmsPieces<I>& lp) {
  lp.split = split(par, I{0}, n);
  const int count = lp.split.count;
  const I* bounds = lp.split.bounds;
  // Types at the cuts, right to left: a run of one character that reaches
  // the next cut has the type found there.
  lp.s_at[count] = false;
  for (int q = count - 1; q >= 1; --q) {
    const I i = bounds[q];
    const I limit = std::min<I>(bounds[q + 1], n - 1);
    const I k = next_change(t, i, limit);
    if (k < limit) {
      lp.s_at[q] = t[k] < t[k + 1];
    } else {
      lp.s_at[q] = limit == n - 1 ? false : lp.s_at[q + 1];
    }
  }
  // One piece needs no counts: its offsets are 0 and m.
  if (count == 1) return;
  run_split(par, lp.split, [&](int q, I b, I e) {
    I c = 0;
    I first = n;
    each_lms_in_piece(t, n, b, e, lp.s_at[q + 1], [&](I p) {
      ++c;
      first = p;
    });
    lp.count[q] = c;
    lp.first[q] = first;
  });
  lp.offset[0] = 0;
  for (int q = 0; q < count; ++q) lp.offset[q + 1] = lp.offset[q] + lp.count[q];
}

// Stage 1 start: every LMS position at the end of its bucket (in any order
// within a bucket). `ends` holds the bucket ends and is used up.
template <typename I, typename C>
void place_lms_unsorted(const C* t, I* sa, I n, I k, I* ends, const Parallel<I>& par,
                        const LmsPieces<I>& lp) {
  const int count = lp.split.count;
  if (count == 1 || k > 256) {
    for (int q = count - 1; q >= 0; --q) {
      each_lms_in_piece(t, n, lp.split.bounds[q], lp.split.bounds[q + 1], lp.s_at[q + 1],
                        [&](I p) { sa[--ends[t[p]]] = p; });
    }
    return;
  }
  std::vector<I> ptr(static_cast<std::size_t>(count) * 256, I{0});
  run_split(par, lp.split, [&](int q, I b, I e) {
    I* h = ptr.data() + q * 256;
    each_lms_in_piece(t, n, b, e, lp.s_at[q + 1], [&](I p) { ++h[t[p]]; });
  });
  for (int c = 0; c < 256; ++c) {
    for (int q = count - 1; q >= 0; --q) {
      const I v = ptr[q * 256 + c];
      ptr[q * 256 + c] = ends[c];
      ends[c] -= v;
    }
  }
  run_split(par, lp.split, [&](int q, I b, I e) {
    I* h = ptr.data() + q * 256;
    each_lms_in_piece(t, n, b, e, lp.s_at[q + 1], [&](I p) { sa[--h[t[p]]] = p; });
  });
}

// Moves the complemented entries of sa[0 .. n) to sa[0 .. m), uncomplemented
// and in order; returns m. Each piece packs its own entries to its front,
// then the packed runs move down in order.
template <typename I>
I collect_sorted_lms(I* sa, I n, const Parallel<I>& par) {
  const Split<I> s = split(par, I{0}, n);
  if (s.count == 1) return collect_sorted_lms(sa, n);
  I kept[kMaxPieces];
  run_split(par, s, [&](int q, I b, I e) {
    I j = b;
    for (I i = b; i < e; ++i) {
      const I v = sa[i];
      if (v < 0) sa[j++] = ~v;
    }
    kept[q] = j - b;
  });
  I m = kept[0];
  for (int q = 1; q < s.count; ++q) {
    std::memmove(sa + m, sa + s.bounds[q], static_cast<std::size_t>(kept[q]) * sizeof(I));
    m += kept[q];
  }
  return m;
}

// Names the sorted LMS substrings in sa[0 .. m): equal neighbours get equal
// names 1, 2, ..., stored at sa[m + p / 2] where the substring lengths were.
// Returns the number of names. In pieces, a first pass marks (complements)
// the entries that differ from the one before, a second writes the names.
template <typename I, typename C>
I name_lms_substrings(const C* t, I* sa, I n, I m, const Parallel<I>& par) {
  const Split<I> s = split(par, I{0}, m);
  if (s.count == 1) {
    I names = 0;
    I prev = -1;
    I prev_len = 0;
    for (I i = 0; i < m; ++i) {
      if (i + kPrefetchDistance < m) {
        const I r = sa[i + kPrefetchDistance];
        prefetch_read(sa, std::ptrdiff_t{m} + (r >> 1));
        prefetch_read(t, r);
      }
      const I p = sa[i];
      const I len = sa[m + (p >> 1)];
      const bool same = prev >= 0 && len == prev_len && p + len <= n && prev + len <= n &&
                        substrings_equal(t + p, t + prev, static_cast<std::size_t>(len));
      if (!same) {
        ++names;
        prev = p;
        prev_len = len;
      }
      sa[m + (p >> 1)] = names;
    }
    return names;
  }
  I before[kMaxPieces];
  I fresh[kMaxPieces + 1];
  for (int q = 0; q < s.count; ++q) before[q] = s.bounds[q] > 0 ? sa[s.bounds[q] - 1] : I{-1};
  run_split(par, s, [&](int q, I b, I e) {
    I prev = before[q];
    I prev_len = prev >= 0 ? sa[m + (prev >> 1)] : 0;
    I c = 0;
    for (I i = b; i < e; ++i) {
      if (i + kPrefetchDistance < e) {
        const I r = sa[i + kPrefetchDistance];
        prefetch_read(sa, std::ptrdiff_t{m} + (r >> 1));
        prefetch_read(t, r);
      }
      const I p = sa[i];
      const I len = sa[m + (p >> 1)];
      const bool same = prev >= 0 && len == prev_len && p + len <= n && prev + len <= n &&
                        substrings_equal(t + p, t + prev, static_cast<std::size_t>(len));
      if (!same) {
        ++c;
        sa[i] = ~p;
      }
      prev = p;
      prev_len = len;
    }
    fresh[q] = c;
  });
  I total = 0;
  for (int q = 0; q < s.count; ++q) {
    const I c = fresh[q];
    fresh[q] = total;
    total += c;
  }
  run_split(par, s, [&](int q, I b, I e) {
    I name = fresh[q];
    for (I i = b; i < e; ++i) {
      I p = sa[i];
      if (p < 0) {
        ++name;
        p = ~p;
        sa[i] = p;
      }
      sa[m + (p >> 1)] = name;
    }
  });
  return total;
}

// The reduced string: the names in sa[m .. n) (zero where no LMS position
// is), less one, moved in order to the end sa[.. n + fs). Each piece packs
// its names to its back, then the packed runs move up from the right.
template <typename I>
void gather_reduced_string(I* sa, I n, I m, I fs, const Parallel<I>& par) {
  const Split<I> s = split(par, m, n);
  if (s.count == 1) {
    I j = n + fs;
    for (I i = n - 1; i >= m; --i) {
      if (sa[i] != 0) sa[--j] = sa[i] - 1;
    }
    return;
  }
  I kept[kMaxPieces];
  run_split(par, s, [&](int q, I b, I e) {
    I j = e;
    for (I i = e - 1; i >= b; --i) {
      if (sa[i] != 0) sa[--j] = sa[i] - 1;
    }
    kept[q] = e - j;
  });
  I j = n + fs;
  for (int q = s.count - 1; q >= 0; --q) {
    j -= kept[q];
    const I e = s.bounds[q + 1];
    if (j != e - kept[q]) {
      std::memmove(sa + j, sa + e - kept[q], static_cast<std::size_t>(kept[q]) * sizeof(I));
    }
  }
}

// Stage 3 start: the sorted LMS suffixes in sa[0 .. m) move to the ends of
// their buckets, in order; sa[m .. n) is zero. The characters are gathered
// in parallel a block at a time (from the top, where the targets are no
// lower than the slots read), then a serial walk moves the entries.
template <typename I, typename C>
void place_sorted_lms(const C* t, I* sa, I m, I* ends, const Parallel<I>& par) {
  const I block = par.cache != nullptr ? par.chunk * par.threads : 0;
  if (block < 4096 || par.threads <= 1 || static_cast<std::size_t>(m) < par.min_length) {
    for (I i = m - 1; i >= 0; --i) {
      if (i >= kPrefetchDistance) prefetch_read(t, sa[i - kPrefetchDistance]);
      const I p = sa[i];
      sa[i] = 0;
      sa[--ends[t[p]]] = p;
    }
    return;
  }
  CacheEntry<I>* const cache = par.cache;
  for (I e = m; e > 0;) {
    const I s = e > block ? e - block : 0;
    const Split<I> pieces = split(par, s, e);
    // Over bytes, each piece also counts its entries per bucket, so that
    // the pieces can move their entries at once: every target lies at or
    // above its slot, so none lies in a block still to be read, and the
    // block's own slots are all read before any is written.
    constexpr bool kCounted = sizeof(C) == 1;
    run_split(par, pieces, [&](int q, I b, I x) {
      I* h = kCounted ? par.counts + q * 256 : nullptr;
      if constexpr (kCounted) std::fill(h, h + 256, I{0});
      for (I i = b; i < x; ++i) {
        if (i + kPrefetchDistance < x) prefetch_read(t, sa[i + kPrefetchDistance]);
        const I p = sa[i];
        cache[i - s] = CacheEntry<I>{static_cast<I>(t[p]), p};
        if constexpr (kCounted) ++h[t[p]];
      }
      if constexpr (kCounted) std::fill(sa + b, sa + x, I{0});
    });
    if constexpr (kCounted) {
      for (int c = 0; c < 256; ++c) {
        for (int q = pieces.count - 1; q >= 0; --q) {
          const I k = par.counts[q * 256 + c];
          par.counts[q * 256 + c] = ends[c];
          ends[c] -= k;
        }
      }
      run_split(par, pieces, [&](int q, I b, I x) {
        I* off = par.counts + q * 256;
        for (I i = x - 1; i >= b; --i) {
          const CacheEntry<I> ce = cache[i - s];
          sa[--off[ce.sym]] = ce.val;
        }
      });
    } else {
      for (I i = e - 1; i >= s; --i) {
        const CacheEntry<I> ce = cache[i - s];
        sa[i] = 0;
        sa[--ends[ce.sym]] = ce.val;
      }
    }
    e = s;
  }
}

template <typename I, typename C>
I sort_lms_substrings(const C* t, I* sa, I n, BucketTables<I, C>& tables,
                      const Parallel<I>& par) {
  if (!par.active(n)) return sort_lms_substrings_serial(t, sa, n, tables);
  tables.starts();
  induce_blocked<PartialL>(t, sa, n, tables.buckets(), par);
  tables.ends();
  induce_blocked<PartialS>(t, sa, n, tables.buckets(), par);
  return collect_sorted_lms(sa, n, par);
}

template <typename I, typename C>
void induce_all(const C* t, I* sa, I n, BucketTables<I, C>& tables, const Parallel<I>& par) {
  if (!par.active(n)) return induce_all_serial(t, sa, n, tables);
  tables.starts();
  induce_blocked<FinalL>(t, sa, n, tables.buckets(), par);
  tables.ends();
  induce_blocked<FinalS>(t, sa, n, tables.buckets(), par);
}

// ---------------------------------------------------------------------------
// The reduced string by prefix doubling, on the pool.
//
// The recursion into the reduced string runs its induction scans on one
// thread in effect (its alphabet is too large for per-thread bucket
// counts), so on strings whose names are mostly distinct the suffixes of
// the reduced string are sorted by doubling instead: the suffixes start
// sorted by their first name, and each round sorts every group of equal
// prefixes by the rank of the suffix h names further on, doubling h. The
// rank of a suffix is the last slot of its group. Every round first reads
// all its keys and only then writes new ranks, so the groups can be sorted
// at once by different threads and the result is that of a serial run.

// Heapsort of key[0 .. n), moving val[0 .. n) along.
template <typename I>
void heap_sort_pairs(I* key, I* val, I n) {
  auto sift = [&](I root, I len) {
    for (;;) {
      I child = 2 * root + 1;
      if (child >= len) return;
      if (child + 1 < len && key[child + 1] > key[child]) ++child;
      if (key[child] <= key[root]) return;
      std::swap(key[root], key[child]);
      std::swap(val[root], val[child]);
      root = child;
    }
  };
  for (I i = n / 2; i-- > 0;) sift(i, n);
  for (I end = n - 1; end > 0; --end) {
    std::swap(key[0], key[end]);
    std::swap(val[0], val[end]);
    sift(0, end);
  }
}

// Sorts key[0 .. n) and moves val[0 .. n) along (introsort: quicksort with
// three-way partitions, heapsort past a depth limit, insertion sort for
// short ranges). Equal keys end in any order.
template <typename I>
void sort_pairs(I* key, I* val, I n) {
  auto swap_at = [&](I a, I b) {
    std::swap(key[a], key[b]);
    std::swap(val[a], val[b]);
  };
  int depth = 0;
  for (I m = n; m > 1; m >>= 1) depth += 2;
  I lo = 0, hi = n;  // the range still to sort; smaller parts recurse
  for (;;) {
    const I len = hi - lo;
    if (len <= 16) {
      for (I i = lo + 1; i < hi; ++i) {
        const I k = key[i], v = val[i];
        I j = i;
        for (; j > lo && key[j - 1] > k; --j) {
          key[j] = key[j - 1];
          val[j] = val[j - 1];
        }
        key[j] = k;
        val[j] = v;
      }
      return;
    }
    if (depth-- == 0) return heap_sort_pairs(key + lo, val + lo, len);
    const I a = key[lo], b = key[lo + len / 2], c = key[hi - 1];
    const I pivot = std::max(std::min(a, b), std::min(std::max(a, b), c));
    // [lo, lt) < pivot, [lt, i) == pivot, (gt, hi) > pivot
    I lt = lo, i = lo, gt = hi - 1;
    while (i <= gt) {
      if (key[i] < pivot) {
        swap_at(lt++, i++);
      } else if (key[i] > pivot) {
        swap_at(i, gt--);
      } else {
        ++i;
      }
    }
    if (lt - lo < hi - gt - 1) {
      sort_pairs(key + lo, val + lo, lt - lo);
      lo = gt + 1;
    } else {
      sort_pairs(key + gt + 1, val + gt + 1, hi - gt - 1);
      hi = lt;
    }
  }
}

// Whether a reduced string of m letters goes to prefix doubling, given
// `free` slots between the sorted part and the string (the scratch space
// it needs). Suffix numbers and keys must fit 32 bits each.
template <typename I>
bool use_doubling(const Parallel<I>& par, I m, I free) {
  if (!par.doubling || par.pool == nullptr || par.threads <= 1) return false;
  if (static_cast<std::uint64_t>(m) >= (std::uint64_t{1} << 31) || free < m) return false;
  return static_cast<std::size_t>(m) >= par.min_length;
}

enum class Doubling {
  kSorted,     // sa[0 .. m) holds the suffix array, r the ranks
  kNamesKept,  // not started: r still holds the names
  kRanksLeft,  // given up: r holds a string of m letters (the ranks so
               // far) whose suffixes sort like those of the names
};

// The slots where a group of more than one suffix begins, one bit each.
// Bits are set by several threads at once, so words are changed atomically.
class GroupStarts {
 public:
  explicit GroupStarts(std::size_t slots) : words_((slots + 63) / 64) {}
  void set(std::size_t i) {
    words_[i / 64].fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_relaxed);
  }
  // Calls f(i) for every set bit i in [b, e), in order.
  template <typename F>
  void each(std::size_t b, std::size_t e, F&& f) const {
    for (std::size_t w = b / 64; w * 64 < e; ++w) {
      std::uint64_t bits = words_[w].load(std::memory_order_relaxed);
      if (w == b / 64) bits &= ~std::uint64_t{0} << (b % 64);
      while (bits != 0) {
        const std::size_t i = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
        if (i >= e) return;
        f(i);
        bits &= bits - 1;
      }
    }
  }
  void clear(std::size_t b, std::size_t e) {  // whole words from b / 64 on
    for (std::size_t w = b / 64; w * 64 < e; ++w) words_[w].store(0, std::memory_order_relaxed);
  }
  void swap(GroupStarts& other) { words_.swap(other.words_); }

 private:
  std::vector<std::atomic<std::uint64_t>> words_;
};

// The number of set bits of x, inline: the baseline instruction set has no
// popcount instruction, and the library call costs more than this.
inline unsigned bit_count(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555ULL;
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return static_cast<unsigned>((x * 0x0101010101010101ULL) >> 56);
}

// Replaces the LMS positions in sa[0 .. m) by their numbers in text order,
// their places in the reduced string. False when the bitmap of LMS
// positions that it needs cannot be had.
template <typename I, typename C>
bool number_lms_positions(const C* t, I* sa, I n, I m, const Parallel<I>& par,
                          const LmsPieces<I>& lms) {
  const std::size_t words = (static_cast<std::size_t>(n) + 63) / 64;
  std::unique_ptr<std::uint64_t[]> bits;
  std::unique_ptr<I[]> before;  // LMS positions in the words before
  try {
    bits.reset(new std::uint64_t[words]());
    before.reset(new I[words]);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Pieces meet inside words.
  run_split(par, lms.split, [&](int q, I b, I e) {
    each_lms_in_piece(t, n, b, e, lms.s_at[q + 1], [&](I p) {
      const auto u = static_cast<std::uint64_t>(p);
      std::atomic_ref<std::uint64_t>(bits[u / 64])
          .fetch_or(std::uint64_t{1} << (u % 64), std::memory_order_relaxed);
    });
  });
  I count = 0;
  for (std::size_t w = 0; w < words; ++w) {
    before[w] = count;
    count += static_cast<I>(bit_count(bits[w]));
  }
  run_split(par, split(par, I{0}, m), [&](int, I b, I e) {
    for (I j = b; j < e; ++j) {
      const auto u = static_cast<std::uint64_t>(sa[j]);
      const std::uint64_t lower = bits[u / 64] & ((std::uint64_t{1} << (u % 64)) - 1);
      sa[j] = before[u / 64] + static_cast<I>(bit_count(lower));
    }
  });
  return true;
}

// Sorts the suffixes of r[0 .. m) (names 0 .. k - 1, k < m, each one used)
// into sa[0 .. m), which on entry holds them sorted by their first names;
// key[0 .. m) is scratch space. Does not start when one name covers so much
// of the string that sorting its group would leave the other threads idle
// (periodic input), and gives up when the groups do not shrink fast enough;
// the recursion then takes over.
template <typename I>
Doubling sort_reduced_by_doubling(I* r, I* sa, I m, I k, I* key, const Parallel<I>& par) {
  std::optional<GroupStarts> starts, next;
  try {
    starts.emplace(static_cast<std::size_t>(m));
    next.emplace(static_cast<std::size_t>(m));
  } catch (const std::bad_alloc&) {
    return Doubling::kNamesKept;
  }
  // key[c] = the last slot of the group of name c.
  const Split<I> all = split(par, I{0}, m);
  run_split(par, all, [&](int, I b, I e) {
    for (I j = b; j < e; ++j) {
      const I c = r[sa[j]];
      if (j + 1 == m || r[sa[j + 1]] != c) key[c] = j;
    }
  });
  const Split<I> by_name = split(par, I{0}, k);
  I largest[kMaxPieces];
  I left[kMaxPieces];
  run_split(par, by_name, [&](int q, I b, I e) {
    I big = 0, count = 0;
    for (I c = b; c < e; ++c) {
      const I first = c == 0 ? 0 : key[c - 1] + 1;
      const I size = key[c] + 1 - first;
      big = std::max(big, size);
      if (size > 1) {
        starts->set(static_cast<std::size_t>(first));
        count += size;
      }
    }
    largest[q] = big;
    left[q] = count;
  });
  if (*std::max_element(largest, largest + by_name.count) > m / 16) return Doubling::kNamesKept;
  I unsorted = 0;
  for (int q = 0; q < by_name.count; ++q) unsorted += left[q];
  run_split(par, all, [&](int, I b, I e) {
    for (I i = b; i < e; ++i) r[i] = key[r[i]];
  });

  // Pieces of whole bitmap words, several per thread since the groups
  // gather unevenly; a group belongs to the piece where it begins, however
  // far it reaches.
  Split<I> pieces;
  pieces.count = all.count == 1 ? 1 : static_cast<int>(std::min<I>(kMaxPieces, 4 * par.threads));
  for (int q = 0; q < pieces.count; ++q) pieces.bounds[q] = (m / pieces.count * q) & ~I{63};
  pieces.bounds[pieces.count] = m;
  Split<I> whole;  // for the last rounds, when few groups are left
  whole.bounds[1] = m;
  for (I h = 1; unsorted > 0; h *= 2) {
    if (h >= 8 && unsorted > m / 2) return Doubling::kRanksLeft;
    const Split<I>& s = unsorted >= (I{1} << 16) ? pieces : whole;
    auto each_group = [&](I b, I e, auto&& f) {
      starts->each(static_cast<std::size_t>(b), static_cast<std::size_t>(e), [&](std::size_t g) {
        const I gb = static_cast<I>(g);
        f(gb, r[sa[gb]] + 1);
      });
    };
    // Every key of the round, from the ranks as the last round left them;
    // and the bitmap of the next round's groups cleared.
    run_split(par, s, [&](int, I b, I e) {
      next->clear(static_cast<std::size_t>(b), static_cast<std::size_t>(e));
      each_group(b, e, [&](I gb, I ge) {
        for (I j = gb; j < ge; ++j) {
          const I p = sa[j] + h;
          key[j] = p < m ? r[p] : -1;
        }
      });
    });
    // Sort each group by its keys, split it where they change, and rank.
    run_split(par, s, [&](int q, I b, I e) {
      I count = 0;
      each_group(b, e, [&](I gb, I ge) {
        sort_pairs(key + gb, sa + gb, ge - gb);
        for (I a = gb; a < ge;) {
          I z = a + 1;
          while (z < ge && key[z] == key[a]) ++z;
          for (I j = a; j < z; ++j) r[sa[j]] = z - 1;
          if (z - a > 1) {
            next->set(static_cast<std::size_t>(a));
            count += z - a;
          }
          a = z;
        }
      });
      left[q] = count;
    });
    starts->swap(*next);
    unsorted = 0;
    for (int q = 0; q < s.count; ++q) unsorted += left[q];
  }
  return Doubling::kSorted;
}

// Suffix array of t[0 .. n) (characters 0 .. k - 1) into sa[0 .. n); the
// slots sa[n .. n + fs) are free for the bucket tables and the recursion.
template <typename I, typename C>
IoResult<void> sais(const C* t, I* sa, I n, I k, I fs, const Parallel<I>& par) {
  if (n == 0) return {};
  if (n == 1) {
    sa[0] = 0;
    return {};
  }
  I small_counts[256];
  I small_buckets[256];
  bool small_counted = false;
  HeapTable<I> heap;
  auto make_tables = [&]() -> IoResult<BucketTables<I, C>> {
    if constexpr (sizeof(C) == 1) {
      // Counted once, in pieces, for both stages.
      if (!small_counted) {
        const Split<I> s = split(par, I{0}, n);
        std::vector<I> partial(static_cast<std::size_t>(s.count) * 256, I{0});
        run_split(par, s, [&](int q, I b, I e) { add_byte_counts(t, b, e, partial.data() + q * 256); });
        std::fill(small_counts, small_counts + 256, I{0});
        for (int q = 0; q < s.count; ++q) {
          for (int c = 0; c < 256; ++c) small_counts[c] += partial[static_cast<std::size_t>(q) * 256 + c];
        }
        small_counted = true;
      }
      return BucketTables<I, C>(t, n, k, small_counts, small_buckets, true);
    }
    if (k <= 256) return BucketTables<I, C>(t, n, k, small_counts, small_buckets);
    if (fs >= 2 * k) return BucketTables<I, C>(t, n, k, sa + n + fs - k, sa + n + fs - 2 * k);
    if (fs >= k) return BucketTables<I, C>(t, n, k, nullptr, sa + n + fs - k);
    if (!heap.allocate(k)) return Err(IoError::out_of_memory());
    return BucketTables<I, C>(t, n, k, nullptr, heap.data.get());
  };

  LmsPieces<I> lms;
  find_lms_pieces(t, n, par, lms);

  // Stage 1: sort the LMS substrings and name them.
  I m = 0;
  {
    auto made = make_tables();
    if (!made) return Err(std::move(made).error());
    BucketTables<I, C>& tables = made.value();
    fill_zero(par, sa, I{0}, n);
    tables.ends();
    place_lms_unsorted(t, sa, n, k, tables.buckets(), par, lms);
    m = sort_lms_substrings(t, sa, n, tables, par);
  }
  heap.data.reset();

  I names = 0;
  if (m > 0) {
    // Length of each LMS substring (up to and including the next LMS
    // character; the last one runs into the sentinel), indexed by p / 2.
    fill_zero(par, sa, m, n);
    {
      I next_first[kMaxPieces + 1];
      next_first[lms.split.count] = n;
      for (int q = lms.split.count - 1; q >= 0; --q) {
        next_first[q] = lms.count[q] > 0 ? lms.first[q] : next_first[q + 1];
      }
      run_split(par, lms.split, [&](int q, I b, I e) {
        I next = next_first[q + 1];
        each_lms_in_piece(t, n, b, e, lms.s_at[q + 1], [&](I p) {
          sa[m + (p >> 1)] = next - p + 1;
          next = p;
        });
      });
    }
    lms.offset[lms.split.count] = m;
    names = name_lms_substrings(t, sa, n, m, par);
    // The reduced string, names in text order, at the end of the space.
    gather_reduced_string(sa, n, m, fs, par);
  }

  // Stage 2: sort the LMS suffixes through the reduced string.
  if (m > 0) {
    I* ra = sa + n + fs - m;
    if (names < m) {
      // sa[0 .. m) holds the LMS positions sorted by their substrings,
      // that is by their names.
      const Doubling d = use_doubling(par, m, n + fs - 2 * m) &&
                                 number_lms_positions(t, sa, n, m, par, lms)
                             ? sort_reduced_by_doubling(ra, sa, m, names, sa + m, par)
                             : Doubling::kNamesKept;
      if (d != Doubling::kSorted) {
        const I letters = d == Doubling::kRanksLeft ? m : names;
        BZ_TRY((sais<I, I>(ra, sa, m, letters, n + fs - 2 * m, par)));
      }
    } else {
      run_split(par, split(par, I{0}, m), [&](int, I b, I e) {
        for (I i = b; i < e; ++i) sa[ra[i]] = i;
      });
    }
    run_split(par, lms.split, [&](int q, I b, I e) {
      I j = lms.offset[q + 1];
      each_lms_in_piece(t, n, b, e, lms.s_at[q + 1], [&](I p) { ra[--j] = p; });
    });
    run_split(par, split(par, I{0}, m), [&](int, I b, I e) {
      for (I i = b; i < e; ++i) {
        if (i + kPrefetchDistance < e) prefetch_read(ra, sa[i + kPrefetchDistance]);
        sa[i] = ra[sa[i]];
      }
    });
  }

  // Stage 3: place the sorted LMS suffixes at their bucket ends and induce.
  auto made = make_tables();
  if (!made) return Err(std::move(made).error());
  BucketTables<I, C>& tables = made.value();
  fill_zero(par, sa, m, n);
  tables.ends();
  place_sorted_lms(t, sa, m, tables.buckets(), par);
  induce_all(t, sa, n, tables, par);
  return {};
}

}  // namespace

template <typename Index>
IoResult<void> build_suffix_array(ByteView old, std::span<Index> suffix_array,
                                  const SaBuildOptions& options) {
  static_assert(std::is_signed_v<Index>);
  const auto n = static_cast<Index>(old.size());
  suffix_array[0] = n;
  try {
    ThreadPool& pool = options.pool != nullptr ? *options.pool : ThreadPool::shared();
    Parallel<Index> par;
    std::unique_ptr<CacheEntry<Index>[]> cache;
    std::unique_ptr<Index[]> counts;
    const bool large_enough =
        old.size() >= std::max(options.parallel_min_input, options.parallel_min_length);
    std::size_t threads = std::min<std::size_t>(pool.size(), 64);
    if (large_enough && options.spare_cores_only) threads = spare_cores(threads);
    if (large_enough && threads > 1 && threads >= options.parallel_min_threads) {
      par.pool = &pool;
      par.threads = static_cast<Index>(threads);
      par.chunk = static_cast<Index>(std::clamp<std::size_t>(options.block_slots_per_thread, 1,
                                                             std::size_t{1} << 24));
      par.min_length = options.parallel_min_length;
      par.doubling = options.reduce_by_doubling;
      // Read and written in order, block by block: plain heap memory.
      cache.reset(new CacheEntry<Index>[static_cast<std::size_t>(par.chunk) *
                                        static_cast<std::size_t>(par.threads)]);
      par.cache = cache.get();
      counts.reset(new Index[static_cast<std::size_t>(par.threads) * 256]);
      par.counts = counts.get();
    }
    return sais<Index, std::uint8_t>(old.data(), suffix_array.data() + 1, n, 256, 0, par);
  } catch (const std::bad_alloc&) {
    return Err(IoError::out_of_memory());
  }
}

template IoResult<void> build_suffix_array<std::int32_t>(ByteView, std::span<std::int32_t>,
                                                         const SaBuildOptions&);
template IoResult<void> build_suffix_array<std::int64_t>(ByteView, std::span<std::int64_t>,
                                                         const SaBuildOptions&);

IoResult<SuffixArray> SuffixArray::build(ByteView old, bool wide,
                                         const SaBuildOptions& options) {
  SuffixArray result;
  const std::size_t slots = old.size() + 1;
  if (!wide && old.size() <= kMaxNarrowLength) {
    auto a = LargeArray<std::int32_t>::allocate(slots);
    if (!a) return Err(std::move(a).error());
    BZ_TRY(build_suffix_array<std::int32_t>(old, a->span(), options));
    result.array_ = std::move(a).value();
  } else {
    auto a = LargeArray<std::int64_t>::allocate(slots);
    if (!a) return Err(std::move(a).error());
    BZ_TRY(build_suffix_array<std::int64_t>(old, a->span(), options));
    result.array_ = std::move(a).value();
  }
  return result;
}

}  // namespace bzdelta
