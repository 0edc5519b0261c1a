#include "diff/scan/match_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "common/thread_pool.h"
#include "diff/scan/word_loops.h"

namespace bzdelta {

namespace {

// Levels of the bisection kept in the top copy: 2^18 nodes of 16 bytes,
// 4 MiB that the last-level cache holds for all searching threads.
constexpr unsigned kTopLevels = 18;

template <typename T>
inline void prefetch(const T* p) {
  __builtin_prefetch(p, 0, 3);
}

using scan_loops::load64;

// The first 8 bytes at p (fewer when `len` < 8, zero-padded) as a big-endian
// number, so that numeric order is byte-string order of the bytes present.
inline std::uint64_t key_at(const std::uint8_t* p, std::uint64_t len) {
  std::uint64_t v = 0;
  if (len >= 8) {
    v = __builtin_bswap64(load64(p));
  } else {
    for (std::uint64_t i = 0; i < len; ++i) v |= std::uint64_t{p[i]} << (56 - 8 * i);
  }
  return v;
}

// One bisection step: the candidate at lo + mid, which shares `lcp` bytes
// with the tail, is smaller than it (the range keeps its upper part) or not
// (its lower part). The search and the replay of a recorded path narrow
// alike through this.
inline void narrow(bool smaller, std::uint64_t lcp, std::uint64_t mid, std::uint64_t& lo,
                   std::uint64_t& m, std::uint64_t& llo, std::int64_t& lhi) {
  if (smaller) {
    lo += mid;
    m -= mid;
    llo = lcp;
  } else {
    m = mid + 1;
    lhi = static_cast<std::int64_t>(lcp);
  }
}

}  // namespace

template <typename Index>
struct FastMatchIndex<Index>::Tail {
  std::uint64_t cursor;
  std::uint64_t len;  // N - cursor, at least 1
  std::uint64_t key;
  // When the tail starts with a window inside a periodic region of the new
  // file: the region, its period and how far the period reaches from the
  // cursor; the byte after the region (-1 at the end of the new file) and
  // the byte that the period would have put there.
  std::int64_t region = -1;
  std::uint32_t period = 0;
  std::uint64_t reach = 0;
  int after = -1;
  int continued = 0;
};

template <typename Index>
FastMatchIndex<Index>::FastMatchIndex(std::span<const Index> suffix_array, ByteView old,
                                      ByteView neu)
    : sa_(suffix_array), old_(old), new_(neu) {
  ThreadPool& pool = ThreadPool::shared();
  old_regions_ = PeriodicRegions(old_, &pool);
  new_regions_ = PeriodicRegions(neu, &pool);
  build_top_copy(pool);
  build_jumps(pool);
}

template <typename Index>
void FastMatchIndex<Index>::build_top_copy(ThreadPool& pool) {
  // The states (lo, m) of the bisection's first levels do not depend on the
  // searched tail; node k's children are 2k (lower part) and 2k + 1 (upper).
  const ByteView old = old_;
  const std::uint64_t l = old.size();
  if (l + 1 <= 2) return;
  // No more levels than the bisection has: a small old file gets a small
  // copy, so a small diff does not pay for building the full one.
  const unsigned levels = std::min<unsigned>(kTopLevels, std::bit_width(l + 1));
  top_.resize(std::size_t{1} << levels, TopNode{0, 0});
  struct State {
    std::uint64_t lo, m;
  };
  std::vector<State> states(top_.size(), State{0, 0});
  states[1] = {0, l + 1};
  // The nodes of one level are independent; wide levels are cut into
  // pieces for the pool.
  auto fill = [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      const State s = states[k];
      if (s.m <= 2) continue;
      const std::uint64_t mid = (s.m - 1) / 2;
      const auto pos = static_cast<std::uint64_t>(sa_[s.lo + mid]);
      top_[k] = {key_at(old.data() + pos, l - pos), pos};
      if (2 * k + 1 < top_.size()) {
        states[2 * k] = {s.lo, mid + 1};
        states[2 * k + 1] = {s.lo + mid, s.m - mid};
      }
    }
  };
  constexpr std::size_t kPiece = std::size_t{1} << 12;
  for (unsigned level = 0; level < levels; ++level) {
    const std::size_t first = std::size_t{1} << level;
    const std::size_t count = first;
    parallel_for(pool, count, std::min(pool.size(), count / kPiece),
                 [&](std::size_t, std::size_t b, std::size_t e) { fill(first + b, first + e); });
  }
}

template <typename Index>
void FastMatchIndex<Index>::build_jumps(ThreadPool& pool) {
  // Small old files have few levels to skip.
  const std::uint64_t l = old_.size();
  if (top_.empty() || l < (std::uint64_t{1} << 16)) return;
  jump_.resize(std::size_t{1} << 16);
  // A step of the copy is decided by the first two bytes of a tail of at
  // least two bytes when its key differs from them in one of those bytes
  // and the old suffix is longer than the common part: compare_at then
  // gives that common length and the order of the differing bytes.
  auto fill = [&](std::size_t b, std::size_t e) {
    for (std::size_t p = b; p < e; ++p) {
      std::uint64_t lo = 0, m = l + 1, llo = 0;
      std::int64_t lhi = -1;
      std::uint32_t node = 1;
      while (m > 2 && node < top_.size()) {
        const TopNode& k = top_[node];
        const std::uint64_t x = (k.key >> 48) ^ p;
        const std::uint64_t j =
            x == 0 ? 2 : static_cast<std::uint64_t>(__builtin_clzll(x << 48)) / 8;
        if (j >= 2 || j >= l - k.pos) break;
        const bool smaller = (k.key >> 48) < p;
        narrow(smaller, j, (m - 1) / 2, lo, m, llo, lhi);
        node = 2 * node + (smaller ? 1 : 0);
      }
      jump_[p] = {lo, m, node, static_cast<std::int8_t>(llo), static_cast<std::int8_t>(lhi)};
    }
  };
  parallel_for(pool, jump_.size(), std::min<std::size_t>(pool.size(), 16),
               [&](std::size_t, std::size_t b, std::size_t e) { fill(b, e); });
}

template <typename Index>
std::uint64_t FastMatchIndex<Index>::lcp(std::uint64_t a, std::uint64_t b,
                                         std::uint64_t known) const {
  const std::uint8_t* o = old_.data() + a;
  const std::uint8_t* t = new_.data() + b;
  const std::uint64_t limit = std::min<std::uint64_t>(old_.size() - a, new_.size() - b);
  std::uint64_t i = known;
  std::uint64_t direct = 0;       // bytes compared since the last region lookup
  std::uint64_t next_region = 0;  // no new-file region starts before b + this
  for (;;) {
    while (i + 8 <= limit) {
      const std::uint64_t x = load64(o + i) ^ load64(t + i);
      if (x != 0) return i + static_cast<std::uint64_t>(__builtin_ctzll(x)) / 8;
      i += 8;
      direct += 8;
      if (direct >= kPeriodWindow + 8) break;
    }
    if (i + 8 > limit) {
      while (i < limit && o[i] == t[i]) ++i;
      return i;
    }
    // The last kPeriodWindow bytes are equal: if both sides sit in periodic
    // regions there, they stay equal until the first region ends.
    direct = 0;
    const std::uint64_t w = i - kPeriodWindow;
    if (b + w < next_region) continue;
    const std::int64_t rn = new_regions_.containing(b + w);
    if (rn < 0) {
      next_region = new_regions_.next_candidate(b + w + 1);
      if (next_region != UINT64_MAX) next_region = std::max(next_region, b + w + 1);
      continue;
    }
    const std::int64_t ro = old_regions_.containing(a + w);
    if (ro < 0 || old_regions_[ro].period != new_regions_[rn].period) continue;
    const std::uint64_t x = old_regions_[ro].end - (a + w);
    const std::uint64_t y = new_regions_[rn].end - (b + w);
    if (x != y) return w + std::min(x, y);
    i = w + x;
  }
}

template <typename Index>
typename FastMatchIndex<Index>::Eval FastMatchIndex<Index>::periodic_outcome(
    const FastSearchState::Step& s, const Tail& t) const {
  const std::uint64_t x = s.value;
  const std::uint8_t* nd = new_.data();
  if (x < t.reach) {
    // The old side leaves the period first (or ends).
    const int tail_byte = nd[t.cursor + x % t.period];
    return {x, s.old_break >= 0 && s.old_break < tail_byte};
  }
  if (x > t.reach) {
    // The tail leaves the period first (or ends); the old side continues it.
    return {t.reach, t.after >= 0 && t.continued < t.after};
  }
  // Both leave the period at the same place: compare what follows.
  const std::uint64_t cmax = std::min<std::uint64_t>(old_.size() - s.pos, t.len);
  const std::uint64_t l = lcp(s.pos, t.cursor, x);
  return {l, l < cmax && old_[s.pos + l] < nd[t.cursor + l]};
}

template <typename Index>
typename FastMatchIndex<Index>::Eval FastMatchIndex<Index>::compare_at(
    std::uint64_t pos, std::uint64_t known, const Tail& t, std::uint32_t node,
    FastSearchState::Step* step) const {
  const std::uint64_t l = old_.size();
  const std::uint64_t cmax = std::min<std::uint64_t>(l - pos, t.len);
  auto fixed = [&](Eval e) {
    if (step) *step = {pos, e.lcp, -1, false, e.smaller};
    return e;
  };
  if (node != 0 && known < 8) {
    const std::uint64_t key = top_[node].key;
    const std::uint64_t x = key ^ t.key;
    const std::uint64_t j = x == 0 ? 8 : static_cast<std::uint64_t>(__builtin_clzll(x)) / 8;
    const std::uint64_t c8 = std::min<std::uint64_t>(cmax, 8);
    if (j < c8) return fixed({j, key < t.key});
    if (cmax <= 8) return fixed({cmax, false});
    known = 8;
  }
  const std::uint8_t* o = old_.data() + pos;
  const std::uint8_t* nd = new_.data() + t.cursor;
  if (t.region < 0) {
    const std::uint64_t e = lcp(pos, t.cursor, known);
    return fixed({e, e < cmax && o[e] < nd[e]});
  }
  // A periodic tail: below kPeriodWindow bytes the outcome is the same for
  // every tail at this phase of the region; beyond, it depends only on how
  // far the old suffix and the tail keep the period.
  if (known < kPeriodWindow) {
    const std::uint64_t end = std::min<std::uint64_t>(cmax, kPeriodWindow);
    std::uint64_t i = known;
    while (i + 8 <= end) {
      const std::uint64_t x = load64(o + i) ^ load64(nd + i);
      if (x != 0) {
        i += static_cast<std::uint64_t>(__builtin_ctzll(x)) / 8;
        return fixed({i, o[i] < nd[i]});
      }
      i += 8;
    }
    while (i < end && o[i] == nd[i]) ++i;
    if (i < end) return fixed({i, o[i] < nd[i]});
    if (end < kPeriodWindow) return fixed({end, false});
  }
  const std::uint32_t q = t.period;
  std::uint64_t extent;
  const std::int64_t ro = old_regions_.containing(pos);
  if (ro >= 0 && old_regions_[ro].period == q) {
    extent = old_regions_[ro].end - pos;
  } else {
    // A region too short to be listed: fewer than 2 * kPeriodWindow bytes.
    extent = kPeriodWindow;
    while (pos + extent < l && o[extent] == o[extent - q]) ++extent;
  }
  FastSearchState::Step s{pos, extent, static_cast<std::int16_t>(pos + extent < l ? o[extent] : -1),
                          true, false};
  const Eval e = periodic_outcome(s, t);
  s.smaller = e.smaller;
  if (step) *step = s;
  return e;
}

template <typename Index>
Match FastMatchIndex<Index>::finish(std::uint64_t lo, std::uint64_t m, std::uint64_t llo,
                                    std::int64_t lhi, const Tail& t) const {
  const auto first = static_cast<std::uint64_t>(sa_[lo]);
  const auto last = static_cast<std::uint64_t>(sa_[lo + m - 1]);
  const std::uint64_t x = llo;
  const std::uint64_t y = lhi >= 0 ? static_cast<std::uint64_t>(lhi) : lcp(last, t.cursor, 0);
  if (x > y) return {first, x};
  return {last, y};
}

template <typename Index>
Match FastMatchIndex<Index>::bisect(std::uint64_t lo, std::uint64_t m, std::uint64_t llo,
                                    std::int64_t lhi, std::uint32_t node, const Tail& t,
                                    std::vector<FastSearchState::Step>* path) const {
  while (m > 2) {
    const std::uint64_t mid = (m - 1) / 2;
    const std::uint64_t known = std::min<std::uint64_t>(llo, lhi < 0 ? 0 : lhi);
    std::uint64_t pos;
    if (node != 0 && node < top_.size()) {
      pos = top_[node].pos;
      // The 16 descendants four levels down fill four cache lines of the
      // copy; asking for them early hides the latency of the shared cache.
      const std::size_t d4 = 16 * std::size_t{node};
      if (d4 < top_.size()) {
        for (std::size_t k = 0; k < 16; k += 4) prefetch(&top_[d4 + k]);
      }
    } else {
      node = 0;
      pos = static_cast<std::uint64_t>(sa_[lo + mid]);
    }
    // The next step reads one of two slots, and the one after one of four:
    // ask for them now, while this step waits for the old file.
    if (node == 0 || 2 * std::size_t{node} >= top_.size()) {
      const std::uint64_t lower_mid = mid / 2;
      const std::uint64_t upper_m = m - mid;
      const std::uint64_t upper_mid = (upper_m - 1) / 2;
      prefetch(&sa_[lo + lower_mid]);
      prefetch(&sa_[lo + mid + upper_mid]);
      prefetch(&sa_[lo + lower_mid / 2]);
      prefetch(&sa_[lo + lower_mid + (mid + 1 - lower_mid - 1) / 2]);
      prefetch(&sa_[lo + mid + upper_mid / 2]);
      prefetch(&sa_[lo + mid + upper_mid + (upper_m - upper_mid - 1) / 2]);
      // The two slots of the next step were asked for one step ago: ask
      // for the old bytes both candidates will compare, too.
      if (m > 4) {
        prefetch(old_.data() + static_cast<std::uint64_t>(sa_[lo + lower_mid]) + known);
        prefetch(old_.data() + static_cast<std::uint64_t>(sa_[lo + mid + upper_mid]) + known);
      }
    } else if (known >= 8) {
      // Past the copy's keys both children compare old bytes.
      prefetch(old_.data() + top_[2 * std::size_t{node}].pos + known);
      prefetch(old_.data() + top_[2 * std::size_t{node} + 1].pos + known);
    }
    prefetch(old_.data() + pos + (known < 8 ? 0 : known));
    FastSearchState::Step step;
    const Eval e = compare_at(pos, known, t, node, path ? &step : nullptr);
    if (path) path->push_back(step);
    narrow(e.smaller, e.lcp, mid, lo, m, llo, lhi);
    if (node != 0) node = 2 * node + (e.smaller ? 1 : 0);
  }
  return finish(lo, m, llo, lhi, t);
}

template <typename Index>
Match FastMatchIndex<Index>::find(std::uint64_t cursor, FastSearchState& state) const {
  const std::uint64_t l = old_.size();
  Tail t;
  t.cursor = cursor;
  t.len = new_.size() - cursor;
  t.key = key_at(new_.data() + cursor, t.len);
  if (l == 0) return {0, 0};
  const std::int64_t rn = new_regions_.containing(cursor);
  if (rn < 0) {
    if (t.len >= 2 && !jump_.empty()) {
      const Jump& j = jump_[t.key >> 48];
      return bisect(j.lo, j.m, static_cast<std::uint64_t>(j.llo), j.lhi, j.node, t, nullptr);
    }
    return bisect(0, l + 1, 0, -1, 1, t, nullptr);
  }

  const PeriodicRegion& r = new_regions_[rn];
  t.region = rn;
  t.period = r.period;
  t.reach = r.end - cursor;
  t.after = r.end < new_.size() ? new_[r.end] : -1;
  t.continued = new_[r.end - r.period];
  auto& path = state.paths[cursor % r.period];
  if (path.region != rn || path.steps.empty()) {
    path.region = rn;
    path.steps.clear();
    return bisect(0, l + 1, 0, -1, 1, t, &path.steps);
  }
  // Replay the recorded path; only periodic steps can change their outcome.
  std::uint64_t lo = 0, m = l + 1, llo = 0;
  std::int64_t lhi = -1;
  std::uint32_t node = 1;
  for (std::size_t i = 0; i < path.steps.size() && m > 2; ++i) {
    FastSearchState::Step& s = path.steps[i];
    const std::uint64_t mid = (m - 1) / 2;
    Eval e{s.value, s.smaller};
    if (s.periodic) e = periodic_outcome(s, t);
    const bool diverged = e.smaller != s.smaller;
    s.smaller = e.smaller;
    narrow(e.smaller, e.lcp, mid, lo, m, llo, lhi);
    if (node != 0) node = node < top_.size() ? 2 * node + (e.smaller ? 1 : 0) : 0;
    if (diverged) {
      path.steps.resize(i + 1);
      return bisect(lo, m, llo, lhi, node, t, &path.steps);
    }
  }
  return finish(lo, m, llo, lhi, t);
}

// A bisection of find_batch between two of its steps: the state of bisect,
// the step it waits for, and where its result goes.
template <typename Index>
struct FastMatchIndex<Index>::Lane {
  enum Stage : std::uint8_t {
    kJump,     // for jump_[key >> 48]
    kTop,      // for top_[node]
    kSuffix,   // for sa_[lo + mid]
    kCompare,  // for the old bytes at pos
    kFinish,   // for sa_[lo] and sa_[lo + m - 1]
    kIdle,
  };
  Tail t;
  std::uint64_t lo, m, llo;
  std::int64_t lhi;
  std::uint32_t node;
  std::uint64_t pos;
  std::size_t out;
  Stage stage = kIdle;
  std::uint64_t known() const { return std::min<std::uint64_t>(llo, lhi < 0 ? 0 : lhi); }
};

template <typename Index>
void FastMatchIndex<Index>::find_batch(std::span<const std::uint64_t> cursors, Match* out,
                                       FastSearchState& state) const {
  if (cursors.size() == 1) {
    // Alone, bisect's own look ahead of its path hides more.
    out[0] = find(cursors[0], state);
    return;
  }
  const std::uint64_t l = old_.size();
  const std::uint8_t* od = old_.data();
  // Asks for what the lane's next step reads, the same choice as bisect's.
  auto next_step = [&](Lane& a) {
    if (a.m <= 2) {
      prefetch(&sa_[a.lo]);
      prefetch(&sa_[a.lo + a.m - 1]);
      a.stage = Lane::kFinish;
    } else if (a.node != 0 && a.node < top_.size()) {
      prefetch(&top_[a.node]);
      a.stage = Lane::kTop;
    } else {
      a.node = 0;
      prefetch(&sa_[a.lo + (a.m - 1) / 2]);
      a.stage = Lane::kSuffix;
    }
  };
  std::size_t next = 0;
  // Puts the next cursor that needs a bisection of its own into the lane;
  // the others are answered on the way.
  auto start = [&](Lane& a) {
    while (next < cursors.size()) {
      const std::size_t i = next++;
      const std::uint64_t cursor = cursors[i];
      if (l == 0) {
        out[i] = {0, 0};
        continue;
      }
      if (new_regions_.containing(cursor) >= 0) {
        out[i] = find(cursor, state);
        continue;
      }
      a.t = Tail{};
      a.t.cursor = cursor;
      a.t.len = new_.size() - cursor;
      a.t.key = key_at(new_.data() + cursor, a.t.len);
      a.out = i;
      if (a.t.len >= 2 && !jump_.empty()) {
        prefetch(&jump_[a.t.key >> 48]);
        a.stage = Lane::kJump;
      } else {
        a.lo = 0;
        a.m = l + 1;
        a.llo = 0;
        a.lhi = -1;
        a.node = 1;
        next_step(a);
      }
      return true;
    }
    a.stage = Lane::kIdle;
    return false;
  };
  // One step of bisect, on the candidate at a.pos.
  std::size_t live = 0;
  auto step = [&](Lane& a) {
    const Eval e = compare_at(a.pos, a.known(), a.t, a.node, nullptr);
    narrow(e.smaller, e.lcp, (a.m - 1) / 2, a.lo, a.m, a.llo, a.lhi);
    if (a.node != 0) a.node = 2 * a.node + (e.smaller ? 1 : 0);
    next_step(a);
  };

  Lane lanes[kBatchLanes];
  for (Lane& a : lanes) {
    if (!start(a)) break;
    ++live;
  }
  while (live != 0) {
    for (Lane& a : lanes) {
      switch (a.stage) {
        case Lane::kJump: {
          const Jump& j = jump_[a.t.key >> 48];
          a.lo = j.lo;
          a.m = j.m;
          a.llo = static_cast<std::uint64_t>(j.llo);
          a.lhi = j.lhi;
          a.node = j.node;
          next_step(a);
          break;
        }
        case Lane::kTop:
          // The steps that the copy's keys decide need no old byte: they
          // run here in a row, with bisect's request for the levels below.
          for (;;) {
            const TopNode& k = top_[a.node];
            a.pos = k.pos;
            const std::uint64_t known = a.known();
            if (known >= 8) {
              prefetch(od + a.pos + known);
              a.stage = Lane::kCompare;
              break;
            }
            const std::uint64_t cmax = std::min<std::uint64_t>(l - a.pos, a.t.len);
            const std::uint64_t x = k.key ^ a.t.key;
            const std::uint64_t j = x == 0 ? 8 : static_cast<std::uint64_t>(__builtin_clzll(x)) / 8;
            if (j >= std::min<std::uint64_t>(cmax, 8) && cmax > 8) {
              prefetch(od + a.pos + 8);
              a.stage = Lane::kCompare;
              break;
            }
            const std::size_t d4 = 16 * std::size_t{a.node};
            if (d4 < top_.size()) {
              for (std::size_t q = 0; q < 16; q += 4) prefetch(&top_[d4 + q]);
            }
            const Eval e = compare_at(a.pos, known, a.t, a.node, nullptr);
            narrow(e.smaller, e.lcp, (a.m - 1) / 2, a.lo, a.m, a.llo, a.lhi);
            a.node = 2 * a.node + (e.smaller ? 1 : 0);
            if (a.m <= 2 || a.node >= top_.size()) {
              next_step(a);
              break;
            }
          }
          break;
        case Lane::kSuffix:
          a.pos = static_cast<std::uint64_t>(sa_[a.lo + (a.m - 1) / 2]);
          prefetch(od + a.pos + a.known());
          a.stage = Lane::kCompare;
          break;
        case Lane::kCompare: step(a); break;
        case Lane::kFinish:
          out[a.out] = finish(a.lo, a.m, a.llo, a.lhi, a.t);
          if (!start(a)) --live;
          break;
        case Lane::kIdle: break;
      }
    }
  }
}

template class FastMatchIndex<std::int32_t>;
template class FastMatchIndex<std::int64_t>;

}  // namespace bzdelta
