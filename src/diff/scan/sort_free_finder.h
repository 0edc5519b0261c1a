// The sort-free scan's match finder: the matches of the suffix array's
// bisection without a suffix array, for pairs that barely differ.
//
// The bisection of find_match (reference/bisection.h) always ends on the two
// suffixes around the searched tail's place in the sorted order, the
// greatest suffix smaller than the tail and the smallest one not smaller,
// and keeps the second unless the first shares a longer prefix with the
// tail. That holds whenever the bisection's test "the suffix compares below
// the tail on their common length" is monotone over the sorted order. It is
// not for "holes": suffixes at the very end of old that are proper prefixes
// of the tail sort below it but test as not below. A hole can only steer the
// bisection if a step lands on it; a step lands at rank r only while the
// window still reaches down to 2r, so holes of rank at most h are never
// met when at least 2h + 2 suffixes sort below the tail.
//
// So the two suffixes can be found from the positions of old grouped by
// their first two bytes (bigram_index.h), without sorting: every suffix sharing at least
// d + 2 bytes with the tail sits in the group of the tail's bytes d, d + 1.
// Among those, the ones of the longest shared prefix decide: the smallest
// of them that continues above the tail, else the greatest one. A search is
// answered only when that is proven: the longest shared prefix reaches past
// the group's two bytes, every hole is a run of old's last byte value whose
// rank is bounded by counts, and the counts leave the holes below the
// bisection's reach. Any other search is given up, and so is any search
// once the work done exceeds its budget: the caller then sorts.
//
// Internal to the diff engine; the tests include it.
#pragma once

#include <bzdelta/bytes.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "common/thread_pool.h"
#include "diff/scan/bigram_index.h"
#include "diff/scan/scan_driver.h"

namespace bzdelta {

class SortFreeMatchFinder {
 public:
  // Whether old files of this length can be indexed.
  static bool fits(std::uint64_t old_size) { return BigramIndex::fits(old_size); }

  // `old` must fit (see fits()). `work_budget`: the units of work (a group
  // entry looked at, eight bytes compared) after which every search gives
  // nothing. Indexes old on `pool`. May throw std::bad_alloc. When the
  // call is cancelled meanwhile, the index may be left unfinished: the
  // finder is then not to be used.
  // `subgroups`: whether the index also orders its groups by their third
  // byte (see BigramIndex::subdivide), which makes a search look at a few
  // positions instead of a group of two bytes; by default from
  // kSubgroupsMinOld bytes of old on, where those groups are long and the
  // tables small beside the index.
  enum class Subgroups { kIfLarge, kYes, kNo };
  static constexpr std::uint64_t kSubgroupsMinOld = std::uint64_t{256} << 20;
  SortFreeMatchFinder(ByteView old, ByteView neu, std::uint64_t work_budget,
                      ThreadPool& pool = ThreadPool::shared(),
                      Subgroups subgroups = Subgroups::kIfLarge);

  // The match of neu[cursor .. N] (cursor < N) exactly as find_match over the
  // sorted suffixes gives it, unless this finder cannot prove it: then the
  // search is given up (gave_up()) and the Match means nothing.
  Match find(std::uint64_t cursor) {
    const std::optional<Match> m = search(cursor);
    gave_up_ = !m;
    return m ? *m : Match{};
  }
  // Whether the last search was given up.
  bool gave_up() const { return gave_up_; }

  std::uint64_t work() const { return work_; }
  // Moves the budget (see the constructor).
  void set_work_budget(std::uint64_t budget) { budget_ = budget; }

 private:
  static constexpr std::uint64_t kRunHistogram = 4096;
  static constexpr std::size_t kMaxBisectionSteps = 4096;

  std::optional<Match> search(std::uint64_t cursor);

  // Whether the holes of `tail` (if any) are out of the bisection's reach.
  // Sets *hole_limit to the length below which suffixes ending old are holes
  // to skip (0: none), and hole_skipped_ to a hole of another kind that is
  // out of reach, to skip as well. May compare the tail with its group
  // (work counted).
  bool holes_out_of_reach(ByteView tail, std::uint64_t* hole_limit);
  // Whether the one hole old[L - m ..] (m >= 2, a proper prefix of `tail`,
  // which does not start with old's last byte) is out of the bisection's
  // reach, from its rank and the tail's.
  bool lone_hole_out_of_reach(ByteView tail, std::uint64_t m);
  // Whether no step of the bisection, for any tail rank in [rank_from,
  // rank_to], tests a rank in [holes_from, holes_to], nor ends with one of
  // them in its window; false too past kMaxBisectionSteps steps.
  bool bisection_misses(std::uint64_t rank_from, std::uint64_t rank_to, std::uint64_t holes_from,
                        std::uint64_t holes_to) const;
  // The least (or greatest) suffix of a group, holes skipped.
  std::optional<std::uint64_t> group_extreme(std::uint32_t key, bool greatest,
                                             std::uint64_t hole_limit);
  // The least (or greatest) suffix starting with b whose second byte is in
  // [from, to]; -1 stands for the one-byte suffix ending old.
  std::optional<std::uint64_t> first_byte_extreme(std::uint8_t b, int from, int to, bool greatest,
                                                  std::uint64_t hole_limit);
  // The search's result when no suffix shares two bytes with the tail.
  std::optional<Match> short_match(ByteView tail, std::uint64_t hole_limit);
  // Compares old[a + from ..] with old[b + from ..]: < 0, 0 (a == b), > 0.
  int compare_suffixes(std::uint64_t a, std::uint64_t b, std::uint64_t from);
  std::uint64_t positions_in_runs_beyond(std::uint64_t a) const;

  ByteView old_;
  ByteView new_;
  std::uint64_t budget_;
  std::uint64_t work_ = 0;
  bool gave_up_ = false;
  // The position of a hole the current search skips (see holes_out_of_reach),
  // or kNoHole.
  static constexpr std::uint64_t kNoHole = ~std::uint64_t{0};
  std::uint64_t hole_skipped_ = kNoHole;
  // Positions 0 .. L - 2 grouped by their first two bytes.
  BigramIndex groups_;
  // below_[c]: positions 0 .. L - 1 holding a byte smaller than c.
  std::uint64_t below_[257] = {};
  // Runs of old's last byte value c: the length of the run that ends old,
  // the number of runs followed by a smaller byte (or by the end of old),
  // the counts and byte sums of the runs of each length up to kRunHistogram
  // and longer (suffix sums), and the longer runs' lengths in order.
  std::uint8_t last_ = 0;
  std::uint64_t final_run_ = 0;
  std::uint64_t runs_before_smaller_ = 0;
  std::vector<std::uint64_t> runs_at_least_;
  std::vector<std::uint64_t> run_bytes_at_least_;
  std::vector<std::uint64_t> long_runs_;
  std::vector<std::uint64_t> best_;  // scratch: positions of the longest shared prefix
};

}  // namespace bzdelta
