// The plain bisection over a sorted suffix array: the literal reading of the
// match search, which the match index (scan/match_index.h) reproduces with
// far less work. The oracle of the tests, fuzzers and benchmarks.
#pragma once

#include <bzdelta/bytes.h>

#include <cstdint>
#include <span>

#include "diff/scan/scan_driver.h"

namespace bzdelta {

// Bisects the sorted `suffix_array` (L + 1 start positions of `old`) for the
// suffix sharing a prefix with `tail` and picks the better of the last two
// candidates; equal lengths go to the later slot. Prefixes that compare equal
// steer toward smaller suffixes, so for runs of one byte the result is not
// the longest match. `tail` is never empty. Returns (0, 0) for an empty `old`.
Match find_match(std::span<const std::int64_t> suffix_array, ByteView old, ByteView tail);

// The reference finder: find_match over a suffix array the caller owns.
class SuffixArrayMatchFinder {
 public:
  SuffixArrayMatchFinder(std::span<const std::int64_t> suffix_array, ByteView old, ByteView neu)
      : suffix_array_(suffix_array), old_(old), new_(neu) {}
  Match find(std::uint64_t cursor) const {
    return find_match(suffix_array_, old_, new_.subspan(cursor));
  }

 private:
  std::span<const std::int64_t> suffix_array_;
  ByteView old_;
  ByteView new_;
};

}  // namespace bzdelta
