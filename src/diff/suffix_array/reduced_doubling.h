// The induced sort's reduced problem by prefix doubling, on the pool or
// serially: the alternative to the recursion for reduced strings of mostly
// distinct names.
//
// Internal to induced_sort.cc, the one translation unit that includes it:
// the code keeps internal linkage there, so the compiler sees every call
// and inlines the hot loops as in a single file.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "common/call_context.h"
#include "diff/suffix_array/buckets.h"
#include "diff/suffix_array/parallel.h"
#include "diff/suffix_array/stages.h"

namespace bzdelta {
namespace {

// ---------------------------------------------------------------------------
// The reduced string by prefix doubling.
//
// The recursion into the reduced string runs its induction scans on one
// thread in effect (its alphabet is too large for per-thread bucket
// counts), and over so large an alphabet each induced suffix waits for a
// random bucket pointer as well; so on strings whose names are mostly
// distinct the suffixes of the reduced string are sorted by doubling
// instead: the suffixes start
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

// Room for `count` zeroed bitmap words in the free slots [b, e) of the
// array; null when they do not fit.
template <typename I>
std::uint64_t* words_in(I* b, I* e, std::size_t count) {
  constexpr std::uintptr_t kAlign = alignof(std::uint64_t);
  const std::uintptr_t at = (reinterpret_cast<std::uintptr_t>(b) + kAlign - 1) & ~(kAlign - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(e);
  if (at > end || (end - at) / sizeof(std::uint64_t) < count) return nullptr;
  auto* words = reinterpret_cast<std::uint64_t*>(at);
  for (std::size_t w = 0; w < count; ++w) new (words + w) std::uint64_t{0};
  return words;
}

inline std::size_t words_for(std::uint64_t bits) {
  return static_cast<std::size_t>((bits + 63) / 64);
}

// Whether a reduced string of m letters (from a string of n, with `names`
// distinct ones) goes to prefix doubling, given the free part
// sa[m .. n + fs - m) between the sorted LMS positions and the reduced
// string: the doubling's keys take its first m slots, and its bitmaps the
// rest when they fit (when not, they come from the heap, on pools that
// allow it). Suffix numbers and keys must fit 32 bits each. Pools that keep
// the bitmaps off the heap have few threads, and there the doubling beats
// the recursion only when the names are not too few: with few names, the
// groups are large and take more rounds. On two or three threads that is
// from one distinct name in 16 letters; serially, where the recursion's
// scans have no threads to share, from one in 4.
template <typename I>
bool use_doubling(const Parallel<I>& par, I n, I m, I names, I fs) {
  if (!par.doubling) return false;
  const I free = n + fs - 2 * m;
  if (static_cast<std::uint64_t>(m) >= (std::uint64_t{1} << 31) || free < m) return false;
  if (static_cast<std::size_t>(m) < par.min_length) return false;
  if (par.doubling_on_heap) return true;
  if (names < m / (par.threads <= 1 ? 4 : 16)) return false;
  // The bitmap of LMS positions with one index per word, then the two group
  // bitmaps beyond the keys; one word each for the alignment.
  const std::size_t slot = sizeof(I);
  const std::size_t numbering = words_for(n) * (sizeof(std::uint64_t) + slot) + 8;
  const std::size_t groups = 2 * words_for(m) * sizeof(std::uint64_t) + 8;
  return numbering <= static_cast<std::size_t>(free) * slot &&
         groups <= static_cast<std::size_t>(free - m) * slot;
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
  // Over `words` (zeroed, one per 64 slots), or over heap memory when null.
  GroupStarts(std::size_t slots, std::uint64_t* words) : words_(words) {
    if (words_ == nullptr) {
      owned_.reset(new std::uint64_t[words_for(slots)]());
      words_ = owned_.get();
    }
  }
  void set(std::size_t i) {
    word(i / 64).fetch_or(std::uint64_t{1} << (i % 64), std::memory_order_relaxed);
  }
  // Calls f(i) for every set bit i in [b, e), in order.
  template <typename F>
  void each(std::size_t b, std::size_t e, F&& f) const {
    for (std::size_t w = b / 64; w * 64 < e; ++w) {
      std::uint64_t bits = word(w).load(std::memory_order_relaxed);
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
    for (std::size_t w = b / 64; w * 64 < e; ++w) word(w).store(0, std::memory_order_relaxed);
  }
  void swap(GroupStarts& other) {
    std::swap(words_, other.words_);
    owned_.swap(other.owned_);
  }

 private:
  std::atomic_ref<std::uint64_t> word(std::size_t w) const {
    return std::atomic_ref<std::uint64_t>(words_[w]);
  }

  std::unique_ptr<std::uint64_t[]> owned_;
  std::uint64_t* words_;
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
// their places in the reduced string; sa[m .. free_end) is free. False when
// the bitmap of LMS positions that it needs cannot be had.
template <typename I, typename C>
bool number_lms_positions(const C* t, I* sa, I n, I m, I free_end, const Parallel<I>& par,
                          const LmsPieces<I>& lms) {
  const std::size_t words = words_for(n);
  std::unique_ptr<std::uint64_t[]> owned_bits;
  std::unique_ptr<I[]> owned_before;
  I* before = sa + m;  // LMS positions in the words before
  std::uint64_t* bits = static_cast<std::size_t>(free_end - m) >= words
                            ? words_in(before + words, sa + free_end, words)
                            : nullptr;
  if (bits == nullptr) {
    if (!par.doubling_on_heap) return false;
    try {
      owned_bits.reset(new std::uint64_t[words]());
      owned_before.reset(new I[words]);
    } catch (const std::bad_alloc&) {
      return false;
    }
    bits = owned_bits.get();
    before = owned_before.get();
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
      if (j + kPrefetchDistance < e) {
        const I w = sa[j + kPrefetchDistance] / 64;
        prefetch_read(bits, w);
        prefetch_read(before, w);
      }
      const auto u = static_cast<std::uint64_t>(sa[j]);
      const std::uint64_t lower = bits[u / 64] & ((std::uint64_t{1} << (u % 64)) - 1);
      sa[j] = before[u / 64] + static_cast<I>(bit_count(lower));
    }
  });
  return true;
}

// Sorts the suffixes of r[0 .. m) (names 0 .. k - 1, k < m, each one used)
// into sa[0 .. m), which on entry holds them sorted by their first names;
// key[0 .. m) is scratch space, and so is [spare, r), where the group
// bitmaps go when they fit (on the heap otherwise). Does not start when one name covers so much
// of the string that sorting its group would leave the other threads idle
// (periodic input), and gives up when the groups do not shrink fast enough;
// the recursion then takes over.
template <typename I>
Doubling sort_reduced_by_doubling(I* r, I* sa, I m, I k, I* key, I* spare, const Parallel<I>& par) {
  const std::size_t words = words_for(static_cast<std::uint64_t>(m));
  std::uint64_t* in_array = words_in(spare, r, 2 * words);
  if (in_array == nullptr && !par.doubling_on_heap) return Doubling::kNamesKept;
  std::optional<GroupStarts> starts, next;
  try {
    starts.emplace(static_cast<std::size_t>(m), in_array);
    next.emplace(static_cast<std::size_t>(m), in_array == nullptr ? nullptr : in_array + words);
  } catch (const std::bad_alloc&) {
    return Doubling::kNamesKept;
  }
  // key[c] = the last slot of the group of name c.
  const Split<I> all = split(par, I{0}, m);
  run_split(par, all, [&](int, I b, I e) {
    for (I j = b; j < e; ++j) {
      if (j + kPrefetchDistance < e) prefetch_read(r, sa[j + kPrefetchDistance]);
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
    for (I i = b; i < e; ++i) {
      if (i + kPrefetchDistance < e) prefetch_read(key, r[i + kPrefetchDistance]);
      r[i] = key[r[i]];
    }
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
    // A cancelled call stops between rounds; the caller looks at the token
    // before it reads the unfinished order.
    if (call_cancelled()) return Doubling::kSorted;
    if (h >= 8 && unsorted > m / 2) return Doubling::kRanksLeft;
    const Split<I>& s = unsorted >= (I{1} << 16) ? pieces : whole;
    // Once the call is cancelled (looked at every 1024 groups) the groups
    // left are skipped: the round's order stays a permutation, unfinished.
    auto each_group = [&](I b, I e, auto&& f) {
      std::size_t groups = 0;
      bool skip = false;
      starts->each(static_cast<std::size_t>(b), static_cast<std::size_t>(e), [&](std::size_t g) {
        if (skip || (++groups % 1024 == 0 && (skip = call_cancelled()))) return;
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
          if (j + kPrefetchDistance < m) prefetch_read(r, sa[j + kPrefetchDistance] + h);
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
          for (I j = a; j < z; ++j) {
            if (j + kPrefetchDistance < m) prefetch_read(r, sa[j + kPrefetchDistance]);
            r[sa[j]] = z - 1;
          }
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

}  // namespace
}  // namespace bzdelta
