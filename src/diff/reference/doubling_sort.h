// Suffix sorting of the old file by prefix doubling with a ternary split of
// unsorted groups (Larsson-Sadakane). Internal to the diff engine; the tests
// include it to check the arrays.
//
// For an old file of L bytes both arrays have L + 1 entries, one per suffix
// old[p .. L] for p = 0 .. L (the empty suffix included, sorting first).
#pragma once

#include <bzdelta/bytes.h>

#include <cstdint>
#include <functional>
#include <span>

namespace bzdelta {

// Called after the first pass (with prefix_len 0) and after each doubling
// pass (with that pass's prefix length 1, 2, 4, ...), with both arrays in
// their state at that moment.
using SortPassObserver =
    std::function<void(std::int64_t prefix_len, std::span<const std::int64_t> suffix_array,
                       std::span<const std::int64_t> group_of)>;

// Fills `suffix_array` with the start positions of the suffixes of `old` in
// increasing unsigned byte order (so suffix_array[0] == L) and `group_of`
// with the inverse (the rank of each suffix). Both spans must hold exactly
// L + 1 entries and be zero-filled on entry. Every index computed lies inside
// the arrays. The only allocation is the work list of `split_group`, which
// may throw std::bad_alloc when it cannot grow.
void sort_suffixes(ByteView old, std::span<std::int64_t> suffix_array,
                   std::span<std::int64_t> group_of);
void sort_suffixes(ByteView old, std::span<std::int64_t> suffix_array,
                   std::span<std::int64_t> group_of, const SortPassObserver& observer);

}  // namespace bzdelta
