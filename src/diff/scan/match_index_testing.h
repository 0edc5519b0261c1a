// Test and measurement hook of the match index: the index driven from the
// scan's own thread, without the lookahead. Not used by the diff engine.
#pragma once

#include <cstdint>

#include "diff/scan/match_index.h"
#include "diff/scan/scan_driver.h"

namespace bzdelta {

// A finder for scan_patch_stream: one searcher on the calling thread.
template <typename Index>
class FastMatchFinder {
 public:
  explicit FastMatchFinder(const FastMatchIndex<Index>& index) : index_(index) {}
  Match find(std::uint64_t cursor) { return index_.find(cursor, state_); }

 private:
  const FastMatchIndex<Index>& index_;
  FastSearchState state_;
};

}  // namespace bzdelta
