// A match finder that gives exactly the results of find_match (the plain
// bisection over the suffix array, see reference/bisection.h) with far less work:
//
//  - each bisection step starts comparing after the prefix that the two
//    current bounds are known to share with the searched tail;
//  - the first levels of the bisection, the same for every search, are
//    answered from a small copy of their suffix positions and first 8 bytes
//    laid out in breadth-first order;
//  - bytes are compared 8 at a time, and a comparison that enters a periodic
//    region of both files (a run of one byte, a short repeated unit) jumps to
//    the region's end instead of walking it;
//  - when the searched tail starts inside a periodic region of the new file,
//    the bisection path of the previous search at the same phase of that
//    region is replayed: only the steps whose outcome depends on how far the
//    tail's period reaches are reevaluated, in O(1) each;
//  - several searches can run interleaved (find_batch), one step of each in
//    turn, so that their waits for the suffix array and the old file
//    overlap.
// The result of a search depends only on the cursor, never on the order of
// searches, the state that a searcher keeps, or the number of threads.
#pragma once

#include <bzdelta/bytes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "diff/scan/periodic_regions.h"
#include "diff/scan/scan_driver.h"

namespace bzdelta {

class ThreadPool;

template <typename Index>
class FastMatchIndex;

// Per-thread state of searches: for each phase of the periodic region last
// searched in, the bisection path recorded there, to be replayed. Searches
// in a periodic region usually move from phase to phase (the scan jumps by
// short matches), so every phase keeps its own path.
class FastSearchState {
 public:
  struct Step {
    std::uint64_t pos;       // suffix compared at this step
    std::uint64_t value;     // class A: the lcp; class B: the suffix's periodic extent
    std::int16_t old_break;  // class B: byte that ends the extent, or -1 at the end of old
    bool periodic;           // class B
    bool smaller;            // outcome recorded (class A) or last seen (class B)
  };

 private:
  template <typename Index>
  friend class FastMatchIndex;
  struct Path {
    std::int64_t region = -1;
    std::vector<Step> steps;
  };
  Path paths[kMaxPeriod];
};

// Everything the searches read: the suffix array, both files, their periodic
// regions and the copy of the top levels. Immutable once built; shared by
// the searching threads.
template <typename Index>
class FastMatchIndex {
 public:
  // `suffix_array` holds the L + 1 sorted suffixes of `old`. May throw
  // std::bad_alloc.
  FastMatchIndex(std::span<const Index> suffix_array, ByteView old, ByteView neu);

  // The match of neu[cursor .. N] (cursor < N), as find_match gives it.
  Match find(std::uint64_t cursor, FastSearchState& state) const;

  // The matches of the tails at `cursors` (each < N) into `out`, each the
  // one find gives. Up to kBatchLanes bisections run interleaved, one step
  // of each in turn, so that they wait for memory together; tails in a
  // periodic region are searched by find, one at a time.
  static constexpr std::size_t kBatchLanes = 8;
  void find_batch(std::span<const std::uint64_t> cursors, Match* out, FastSearchState& state) const;

 private:
  struct TopNode {
    std::uint64_t key;  // first 8 bytes of the suffix, big-endian, zero-padded
    std::uint64_t pos;
  };
  struct Tail;
  struct Eval {
    std::uint64_t lcp;
    bool smaller;
  };
  struct Lane;

  Eval compare_at(std::uint64_t pos, std::uint64_t known, const Tail& t, std::uint32_t node,
                  FastSearchState::Step* step) const;
  Eval periodic_outcome(const FastSearchState::Step& s, const Tail& t) const;
  std::uint64_t lcp(std::uint64_t a, std::uint64_t b, std::uint64_t known) const;
  // Records each step into `path` when it is given.
  Match bisect(std::uint64_t lo, std::uint64_t m, std::uint64_t llo, std::int64_t lhi,
               std::uint32_t node, const Tail& t, std::vector<FastSearchState::Step>* path) const;
  Match finish(std::uint64_t lo, std::uint64_t m, std::uint64_t llo, std::int64_t lhi,
               const Tail& t) const;

  // Where the bisection of a tail stands after the steps of the copy that
  // the tail's first two bytes decide alone.
  struct Jump {
    std::uint64_t lo;
    std::uint64_t m;
    std::uint32_t node;
    std::int8_t llo;
    std::int8_t lhi;
  };

  // Fills top_ from the suffix array, then jump_.
  void build_top_copy(ThreadPool& pool);
  void build_jumps(ThreadPool& pool);

  std::span<const Index> sa_;
  ByteView old_;
  ByteView new_;
  PeriodicRegions old_regions_;
  PeriodicRegions new_regions_;
  std::vector<TopNode> top_;  // index 1 is the root; children of k are 2k, 2k + 1
  std::vector<Jump> jump_;    // by the first two bytes of the tail, big-endian
};

extern template class FastMatchIndex<std::int32_t>;
extern template class FastMatchIndex<std::int64_t>;

// The index's match finder for scan_patch_stream: every search on the
// calling thread, with a state of its own.
template <typename Index>
class DirectMatchFinder {
 public:
  explicit DirectMatchFinder(const FastMatchIndex<Index>& index) : index_(index) {}
  Match find(std::uint64_t cursor) { return index_.find(cursor, state_); }

 private:
  const FastMatchIndex<Index>& index_;
  FastSearchState state_;
};

// Searches ahead of the asked cursor where that is likely to pay: the scan
// asks for consecutive cursors while no match is accepted, and a short match
// is seldom accepted. After a streak of short matches at consecutive
// cursors, a search at a cursor not searched yet also searches the cursors
// after it, in one batch of find_batch, and the following asks are answered
// from those results. Elsewhere (long matches, jumps) a speculative search
// would cost as much as a needed one, and each search is asked alone.
template <typename Index>
class BatchingSearcher {
 public:
  // The scan accepts a match of at most kShort bytes only where the previous
  // alignment holds on all of it, and otherwise goes on to the next cursor;
  // after kStreak such matches at consecutive cursors, batches of kWidth.
  static constexpr std::uint64_t kShort = 8;
  static constexpr std::size_t kStreak = 4;
  static constexpr std::size_t kWidth = FastMatchIndex<Index>::kBatchLanes;

  explicit BatchingSearcher(const FastMatchIndex<Index>& index) : index_(index) {}

  // The match at `cursor`; the batch holds no cursor at or past `end`
  // (cursor < end <= N).
  Match find(std::uint64_t cursor, std::uint64_t end) {
    if (const Match* m = held(cursor)) return *m;
    const std::size_t width = streak_ >= kStreak && cursor == last_ + 1 ? kWidth : 1;
    base_ = cursor;
    count_ = static_cast<std::size_t>(std::min<std::uint64_t>(width, end - cursor));
    for (std::size_t i = 0; i < count_; ++i) cursors_[i] = cursor + i;
    index_.find_batch(std::span<const std::uint64_t>(cursors_, count_), results_, state_);
    note(cursor, results_[0]);
    return results_[0];
  }

  // The result for `cursor` when the batch holds it, else null.
  const Match* held(std::uint64_t cursor) {
    if (cursor < base_ || cursor - base_ >= count_) return nullptr;
    note(cursor, results_[cursor - base_]);
    return &results_[cursor - base_];
  }

  // Counts a result that the caller had from elsewhere into the streak.
  void note(std::uint64_t cursor, const Match& m) {
    streak_ = m.len > kShort ? 0 : cursor == last_ + 1 ? streak_ + 1 : 1;
    last_ = cursor;
  }

  // Forgets the batch: its cursors are searched again when asked.
  void reset() {
    count_ = 0;
    streak_ = 0;
  }

 private:
  const FastMatchIndex<Index>& index_;
  FastSearchState state_;
  std::uint64_t base_ = 0;
  std::size_t count_ = 0;            // results held, for base_ .. base_ + count_
  std::uint64_t last_ = UINT64_MAX;  // the cursor asked for last
  std::size_t streak_ = 0;           // short matches at consecutive cursors up to last_
  std::uint64_t cursors_[kWidth];
  Match results_[kWidth];
};

}  // namespace bzdelta
