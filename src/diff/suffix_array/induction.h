// The induced sort's induction scans: the four passes, the serial scan,
// the blocked parallel scans, and the two inductions built from them (the
// LMS substrings, then the whole array).
//
// Internal to induced_sort.cc, the one translation unit that includes it:
// the code keeps internal linkage there, so the compiler sees every call
// and inlines the hot loops as in a single file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>

#include "common/call_context.h"
#include "diff/suffix_array/buckets.h"
#include "diff/suffix_array/parallel.h"

namespace bzdelta {
namespace {

// Moves the LMS positions that the partial scans left complemented to
// sa[0 .. m); returns m. Without a branch: every slot read is written to
// the next free one (never above it), which only an LMS position moves on;
// the slots from m on are left with garbage.
template <typename I>
I collect_sorted_lms(I* sa, I n) {
  I m = 0;
  for (I i = 0; i < n; ++i) {
    const I v = sa[i];
    sa[m] = ~v;
    m += v < 0;
  }
  return m;
}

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

// The four induction scans. Reading slot value v leaves after(v) in the
// slot; when v > 0 it induces suffix j = v - 1 with value mark(t, j, t[j]).
// PartialL: a positive slot still induces its predecessor; a complemented
// one is an L-type suffix whose predecessor is S-type, kept for PartialS.
// PartialS: LMS suffixes are written complemented and stay so; everything
// else is cleared once it has induced its predecessor, and position 0, which
// starts no LMS substring and induces nothing, is dropped.
// Both L passes mark alike: an induced suffix whose predecessor is S-type
// (smaller) is complemented.
struct LPass {
  static constexpr bool kForward = true;
  template <typename I, typename C>
  static I mark(const C* t, I j, C c) {
    return (j > 0 && t[j - 1] < c) ? ~j : j;
  }
};
struct PartialL : LPass {
  template <typename I>
  static I after(I v) {
    return v < 0 ? ~v : 0;
  }
};
struct PartialS {
  static constexpr bool kForward = false;
  template <typename I>
  static I after(I v) {
    return v > 0 ? 0 : v;
  }
  template <typename I, typename C>
  static I mark(const C* t, I j, C c) {
    return j == 0 ? 0 : (t[j - 1] > c ? ~j : j);
  }
};
struct FinalL : LPass {
  template <typename I>
  static I after(I v) {
    return ~v;
  }
};
struct FinalS {
  static constexpr bool kForward = false;
  template <typename I>
  static I after(I v) {
    return v > 0 ? v : ~v;
  }
  template <typename I, typename C>
  static I mark(const C* t, I j, C c) {
    return (j == 0 || t[j - 1] > c) ? ~j : j;
  }
};

// The pair that slot value v induces, into cache entry ce: the bucket of
// suffix v - 1 and its value, or sym -1 when v induces nothing. Whether
// there is one.
template <typename Pass, typename I, typename C>
inline bool induced_pair(const C* t, I v, CacheEntry<I>& ce) {
  if (v > 0) {
    const I j = v - 1;
    const C c = t[j];
    ce.sym = static_cast<I>(c);
    ce.val = Pass::mark(t, j, c);
    return true;
  }
  ce.sym = -1;
  return false;
}

// How far ahead the serial scan prefetches, in slots: over bytes the
// characters in front of the suffixes kTextAhead slots on, and those slots
// themselves twice as far, so that a slot's value is there when its
// character is fetched. Over a large alphabet the bucket pointers are
// random loads too: the characters come 2 x kWordAhead slots ahead, the
// pointers of the characters kWordAhead ahead, the slots 3 x kWordAhead.
constexpr std::ptrdiff_t kTextAhead = 64;
constexpr std::ptrdiff_t kWordAhead = 24;

// The serial scan of the slots [b, e) of one pass (bucket pointers in bkt).
// Each induced suffix goes through its own bucket's pointer, without a
// branch on a change of bucket.
template <typename Pass, typename I, typename C>
void induce_range(const C* t, I* sa, I* bkt, I b, I e) {
  auto visit = [&](I i) {
    const I v = sa[i];
    sa[i] = Pass::after(v);
    if (v > 0) {
      const I j = v - 1;
      const C c = t[j];
      if constexpr (Pass::kForward) {
        sa[bkt[c]++] = Pass::mark(t, j, c);
      } else {
        sa[--bkt[c]] = Pass::mark(t, j, c);
      }
    }
  };
  constexpr bool kWords = sizeof(C) > 1;
  constexpr std::ptrdiff_t kFar = kWords ? 3 * kWordAhead : 2 * kTextAhead;
  constexpr std::ptrdiff_t kText = kWords ? 2 * kWordAhead : kTextAhead;
  // Over words also the bucket of the suffix that slot i + kWordAhead
  // induces (an index into the table for slots that induce none).
  auto fetch_ahead = [&](I i, std::ptrdiff_t dir) {
    prefetch_read(sa, i + dir * kFar);
    prefetch_read(t, std::ptrdiff_t{sa[i + dir * kText]} - 1);
    if constexpr (kWords) {
      const I v = sa[i + dir * kWordAhead];
      prefetch_read(bkt, t[v > 0 ? v - 1 : 0]);
    }
  };
  if constexpr (Pass::kForward) {
    I i = b;
    for (; i + kFar < e; ++i) {
      fetch_ahead(i, 1);
      visit(i);
    }
    for (; i < e; ++i) visit(i);
  } else {
    I i = e - 1;
    for (; i - kFar >= b; --i) {
      fetch_ahead(i, -1);
      visit(i);
    }
    for (; i >= b; --i) visit(i);
  }
}

// The first step of a forward pass: the empty suffix, ahead of every slot,
// induces suffix n - 1.
template <typename Pass, typename I, typename C>
void seed_last_suffix(const C* t, I* sa, I n, I* bkt) {
  if constexpr (Pass::kForward) {
    const I j = n - 1;
    const C c = t[j];
    sa[bkt[c]++] = Pass::mark(t, j, c);
  }
}

template <typename Pass, typename I>
void induce_bytes(const std::uint8_t* t, I* sa, I n, I* bkt, const Parallel<I>& par);

// Runs a pass whose seed is done (also induce_bytes).
template <typename Pass, typename I, typename C>
void induce_blocked(const C* t, I* sa, I n, I* bkt, const Parallel<I>& shared) {
  if constexpr (sizeof(C) == 1) {
    return induce_bytes<Pass>(t, sa, n, bkt, shared);
  }
  std::optional<Team> team;
  Parallel<I> par = shared;
  CacheEntry<I>* const cache = par.cache;
  const I block = par.chunk * par.threads;
  auto gather = [&](I base, I b, I e) {
    for (I i = b; i < e; ++i) {
      if (i + kPrefetchDistance < e)
        prefetch_read(t, std::ptrdiff_t{sa[i + kPrefetchDistance]} - 1);
      const I v = sa[i];
      sa[i] = Pass::after(v);
      induced_pair<Pass>(t, v, cache[i - base]);
    }
  };
  auto scatter = [&](I b, I e) {
    for (I k = b; k < e; ++k) {
      const CacheEntry<I> ce = cache[k];
      if (ce.sym >= 0) sa[ce.sym] = ce.val;
    }
  };
  // Writes the induced pair of value val into cache entry ne.
  constexpr bool kPrefetchBuckets = sizeof(C) > 1;
  for (I done = 0; done < n; done += block) {
    if (call_cancelled()) return;
    I s, e;
    if constexpr (Pass::kForward) {
      s = done;
      e = std::min<I>(n, done + block);
    } else {
      e = n - done;
      s = e > block ? e - block : 0;
    }
    const I len = e - s;
    if (!team && shared.threads > 1) {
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
          induced_pair<Pass>(t, val, cache[d - s]);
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
          induced_pair<Pass>(t, val, cache[d - s]);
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
        if (i + kPrefetchDistance < x)
          prefetch_read(t, std::ptrdiff_t{sa[i + kPrefetchDistance]} - 1);
        const I v = sa[i];
        sa[i] = Pass::after(v);
        CacheEntry<I>& ce = cache[i - s];
        if (induced_pair<Pass>(t, v, ce)) ++h[ce.sym];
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
      if (call_cancelled()) return;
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
      if (call_cancelled()) return;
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

// One whole pass over sa[0 .. n) with the bucket pointers in bkt: serial,
// or blocked on the team when the string is large enough.
template <typename Pass, typename I, typename C>
void induce(const C* t, I* sa, I n, I* bkt, const Parallel<I>& par) {
  seed_last_suffix<Pass>(t, sa, n, bkt);
  if (par.active(n)) {
    induce_blocked<Pass>(t, sa, n, bkt, par);
    return;
  }
  // In segments, so that a cancelled call stops within one of them; the
  // scan's state between slots is all in bkt, so the segments give what
  // one scan of the whole range does. A cancelled pass leaves the array
  // unfinished, and the caller stops before reading it.
  constexpr I kSegment = I{1} << 22;
  if constexpr (Pass::kForward) {
    for (I b = 0; b < n; b += std::min(kSegment, n - b)) {
      if (call_cancelled()) return;
      induce_range<Pass>(t, sa, bkt, b, b + std::min(kSegment, n - b));
    }
  } else {
    for (I e = n; e > 0; e -= std::min(kSegment, e)) {
      if (call_cancelled()) return;
      induce_range<Pass>(t, sa, bkt, e - std::min(kSegment, e), e);
    }
  }
}

// First induction: from the LMS suffixes placed at their bucket ends in any
// order, sorts the LMS substrings. Afterwards sa[0 .. m) holds the LMS
// positions ordered by their substrings; returns m.
template <typename I, typename C>
I sort_lms_substrings(const C* t, I* sa, I n, BucketTables<I, C>& tables, const Parallel<I>& par) {
  tables.starts();
  induce<PartialL>(t, sa, n, tables.buckets(), par);
  if (call_cancelled()) return 0;
  tables.ends();
  induce<PartialS>(t, sa, n, tables.buckets(), par);
  if (call_cancelled()) return 0;
  return collect_sorted_lms(sa, n, par);
}

// Final induction: from the sorted LMS suffixes at their bucket ends, fills
// sa[0 .. n) with the whole suffix array.
template <typename I, typename C>
void induce_all(const C* t, I* sa, I n, BucketTables<I, C>& tables, const Parallel<I>& par) {
  tables.starts();
  induce<FinalL>(t, sa, n, tables.buckets(), par);
  if (call_cancelled()) return;
  tables.ends();
  induce<FinalS>(t, sa, n, tables.buckets(), par);
}

}  // namespace
}  // namespace bzdelta
