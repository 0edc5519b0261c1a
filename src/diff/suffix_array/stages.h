// The induced sort's linear passes between the inductions: the LMS
// positions, their placement at the bucket ends before each induction, the
// naming of the sorted LMS substrings and the reduced string.
//
// Internal to induced_sort.cc, the one translation unit that includes it:
// the code keeps internal linkage there, so the compiler sees every call
// and inlines the hot loops as in a single file.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/call_context.h"
#include "diff/suffix_array/buckets.h"
#include "diff/suffix_array/parallel.h"

namespace bzdelta {
namespace {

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
  I first[kMaxPieces] = {};       // n when the piece has none
  I offset[kMaxPieces + 1] = {};  // LMS positions in the pieces before
};

// Bit j of lt (eq) tells whether t[base + j] is smaller than (equal to)
// t[base + j + 1], for the positions base + j in [0, n - 1); the last
// position n - 1 is larger than the sentinel after it and gets neither bit,
// nor do positions below 0.
template <typename I, typename C>
inline void compare_neighbours(const C* t, I n, I base, std::uint64_t& lt, std::uint64_t& eq) {
  lt = 0;
  eq = 0;
#if defined(__SSE2__)
  if constexpr (sizeof(C) == 1) {
    if (base >= 0 && base + 64 < n) {
      // Signed byte compares on bytes with their top bit flipped.
      const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));
      for (int q = 0; q < 4; ++q) {
        const C* at = t + base + 16 * q;
        const __m128i a =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), flip);
        const __m128i b =
            _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)), flip);
        const auto less = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmplt_epi8(a, b)));
        const auto same = static_cast<std::uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(a, b)));
        lt |= std::uint64_t{less} << (16 * q);
        eq |= std::uint64_t{same} << (16 * q);
      }
      return;
    }
  }
#endif
  const I from = std::max<I>(base, 0);
  const I to = std::min<I>(base + 64, n - 1);
  for (I j = from; j < to; ++j) {
    const C a = t[j];
    const C b = t[j + 1];
    lt |= std::uint64_t{a < b} << (j - base);
    eq |= std::uint64_t{a == b} << (j - base);
  }
}

// Bit j tells whether the suffix at base + j is S-type (smaller than the
// suffix after it), for the positions base + j in [0, n); `above_s` is the
// type of suffix base + 64 (unused when that is n or more). A suffix whose
// character equals the next one has the next one's type: the types move
// down through the runs of eq, here in six doubling steps.
template <typename I, typename C>
inline std::uint64_t s_types(const C* t, I n, I base, bool above_s) {
  std::uint64_t lt, eq;
  compare_neighbours(t, n, base, lt, eq);
  std::uint64_t s = lt | (eq & (std::uint64_t{above_s} << 63));
  std::uint64_t run = eq;
  for (int k = 1; k < 64; k *= 2) {
    s |= run & (s >> k);
    run &= run >> k;
  }
  return s;
}

// Calls f(p) for every LMS position p (an S-type suffix preceded by an
// L-type one) in [b, e), from right to left, stopping early when f returns
// false (an f that returns nothing sees them all);
// `e_is_s` is the type of suffix e (unused when e == n). The types come 64
// positions at a time, from the top of the piece down.
template <typename I, typename C, typename F>
inline void each_lms_in_piece(const C* t, I n, I b, I e, bool e_is_s, F&& f) {
  if (n < 2 || e <= b) return;
  // The lowest position whose type is needed, and the lowest that may be
  // reported (position 0 has no L-type suffix before it).
  const I lowest = b > 0 ? b - 1 : 0;
  const I first = b > 0 ? b : 1;
  I base = e - 64;
  std::uint64_t types = s_types(t, n, base, e_is_s);
  for (;;) {
    const bool last = base <= lowest;
    // Types of the 64 positions below; only the top one is used.
    const std::uint64_t below = last ? ~std::uint64_t{0} : s_types(t, n, base - 64, types & 1);
    std::uint64_t lms = types & ~((types << 1) | (below >> 63));
    if (last && first > base)
      lms = first - base < 64 ? lms & (~std::uint64_t{0} << (first - base)) : 0;
    while (lms != 0) {
      const int j = 63 - std::countl_zero(lms);
      lms ^= std::uint64_t{1} << j;
      if constexpr (std::is_same_v<std::invoke_result_t<F&, I>, bool>) {
        if (!f(base + j)) return;
      } else {
        f(base + j);
      }
    }
    if (last) return;
    types = below;
    base -= 64;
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
  // The writes are random and take seconds on a large string: a cancelled
  // call stops within 2^20 of them, leaving the placement unfinished.
  constexpr I kCheckEvery = I{1} << 20;
  if (count == 1 || k > 256) {
    // Over a large alphabet the bucket ends are random loads too: each
    // position waits in a ring of kAhead while its bucket end is fetched,
    // and the slot it goes to once the end is there.
    constexpr I kAhead = sizeof(C) == 1 ? 1 : 16;
    I ring[kAhead];
    I placed = 0;
    auto place = [&](I p) { sa[--ends[t[p]]] = p; };
    for (int q = count - 1; q >= 0; --q) {
      each_lms_in_piece(t, n, lp.split.bounds[q], lp.split.bounds[q + 1], lp.s_at[q + 1], [&](I p) {
        if (++placed % kCheckEvery == 0 && call_cancelled()) return false;
        if constexpr (kAhead == 1) {
          place(p);
        } else {
          prefetch_read(ends, t[p]);
          const I slot = placed % kAhead;
          if (placed > kAhead) place(ring[slot]);
          ring[slot] = p;
          const I half = ring[(placed + kAhead / 2) % kAhead];
          if (placed > kAhead / 2) prefetch_read(sa, std::ptrdiff_t{ends[t[half]]} - 1);
        }
        return true;
      });
      if (call_cancelled()) return;
    }
    if constexpr (kAhead > 1) {
      for (I i = placed > kAhead ? placed - kAhead + 1 : 1; i <= placed; ++i)
        place(ring[i % kAhead]);
    }
    return;
  }
  std::vector<I> ptr(static_cast<std::size_t>(count) * 256, I{0});
  run_split(par, lp.split, [&](int q, I b, I e) {
    I* h = ptr.data() + q * 256;
    I counted = 0;
    each_lms_in_piece(t, n, b, e, lp.s_at[q + 1], [&](I p) {
      if (++counted % kCheckEvery == 0 && call_cancelled()) return false;
      ++h[t[p]];
      return true;
    });
  });
  for (int c = 0; c < 256; ++c) {
    for (int q = count - 1; q >= 0; --q) {
      const I v = ptr[q * 256 + c];
      ptr[q * 256 + c] = ends[c];
      ends[c] -= v;
    }
  }
  if (call_cancelled()) return;
  run_split(par, lp.split, [&](int q, I b, I e) {
    I* h = ptr.data() + q * 256;
    I placed = 0;
    each_lms_in_piece(t, n, b, e, lp.s_at[q + 1], [&](I p) {
      if (++placed % kCheckEvery == 0 && call_cancelled()) return false;
      sa[--h[t[p]]] = p;
      return true;
    });
  });
}

template <typename W>
inline W load_word(const unsigned char* at) {
  W w;
  std::memcpy(&w, at, sizeof(W));
  return w;
}

// Whether the `len` characters at a and b are equal. The substrings are
// short: whole words are compared inline, the last one ending where the
// substrings end (overlapping the word before), so that no load reaches
// past either of them.
template <typename C>
inline bool substrings_equal(const C* a, const C* b, std::size_t len) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  const std::size_t bytes = len * sizeof(C);
  using W = std::uint64_t;
  if (bytes >= sizeof(W)) {
    for (std::size_t i = 0; i + sizeof(W) < bytes; i += sizeof(W)) {
      if (load_word<W>(x + i) != load_word<W>(y + i)) return false;
    }
    return load_word<W>(x + bytes - sizeof(W)) == load_word<W>(y + bytes - sizeof(W));
  }
  if (bytes >= 4) {
    return load_word<std::uint32_t>(x) == load_word<std::uint32_t>(y) &&
           load_word<std::uint32_t>(x + bytes - 4) == load_word<std::uint32_t>(y + bytes - 4);
  }
  for (std::size_t i = 0; i < bytes; ++i) {
    if (x[i] != y[i]) return false;
  }
  return true;
}

// Walks the sorted LMS substrings sa[b .. e) (their lengths at
// sa[m + p / 2]) in order and calls visit(i, p, differs) for each, p = sa[i]
// and `differs` telling whether its substring differs from the one before
// (position `prev`, -1 for none). visit may rewrite sa[i] and the slot of p
// once it is called: both are read before. A cancelled call stops within
// 2^20 entries.
template <typename I, typename C, typename Visit>
inline void walk_lms_substrings(const C* t, I* sa, I n, I m, I b, I e, I prev, Visit&& visit) {
  constexpr I kCheckMask = (I{1} << 20) - 1;
  I prev_len = prev >= 0 ? sa[m + (prev >> 1)] : 0;
  for (I i = b; i < e; ++i) {
    if (((i - b) & kCheckMask) == 0 && call_cancelled()) return;
    if (i + kPrefetchDistance < e) {
      const I r = sa[i + kPrefetchDistance];
      prefetch_read(sa, std::ptrdiff_t{m} + (r >> 1));
      prefetch_read(t, r);
    }
    const I p = sa[i];
    const I len = sa[m + (p >> 1)];
    const bool same = prev >= 0 && len == prev_len && p + len <= n && prev + len <= n &&
                      substrings_equal(t + p, t + prev, static_cast<std::size_t>(len));
    visit(i, p, !same);
    prev = p;
    prev_len = len;
  }
}

// Names the sorted LMS substrings in sa[0 .. m): equal neighbours get equal
// names 1, 2, ..., stored at sa[m + p / 2] where the substring lengths were.
// Returns the number of names. In pieces, a first pass marks (complements)
// the entries that differ from the one before, a second writes the names.
// A cancelled call stops within 2^20 entries of a pass, the names unfinished;
// the caller looks at the token before it reads them.
template <typename I, typename C>
I name_lms_substrings(const C* t, I* sa, I n, I m, const Parallel<I>& par) {
  const Split<I> s = split(par, I{0}, m);
  if (s.count == 1) {
    I names = 0;
    walk_lms_substrings(t, sa, n, m, I{0}, m, I{-1}, [&](I, I p, bool differs) {
      if (differs) ++names;
      sa[m + (p >> 1)] = names;
    });
    return names;
  }
  I before[kMaxPieces];
  I fresh[kMaxPieces + 1];
  for (int q = 0; q < s.count; ++q) before[q] = s.bounds[q] > 0 ? sa[s.bounds[q] - 1] : I{-1};
  run_split(par, s, [&](int q, I b, I e) {
    I c = 0;
    walk_lms_substrings(t, sa, n, m, b, e, before[q], [&](I i, I p, bool differs) {
      if (differs) {
        ++c;
        sa[i] = ~p;
      }
    });
    fresh[q] = c;
  });
  I total = 0;
  for (int q = 0; q < s.count; ++q) {
    const I c = fresh[q];
    fresh[q] = total;
    total += c;
  }
  if (call_cancelled()) return total;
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
// Without a branch: every slot read is written to the next free slot at the
// back (never below the one read), which only a name moves on, so what a
// zero left there is overwritten by the next name or stays below the
// reduced string, in the free part.
template <typename I>
void gather_reduced_string(I* sa, I n, I m, I fs, const Parallel<I>& par) {
  const Split<I> s = split(par, m, n);
  if (s.count == 1) {
    I j = n + fs;
    for (I i = n - 1; i >= m; --i) {
      const I v = sa[i];
      sa[j - 1] = v - 1;
      j -= v != 0;
    }
    return;
  }
  I kept[kMaxPieces];
  run_split(par, s, [&](int q, I b, I e) {
    I j = e;
    for (I i = e - 1; i >= b; --i) {
      const I v = sa[i];
      sa[j - 1] = v - 1;
      j -= v != 0;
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

}  // namespace
}  // namespace bzdelta
