// Test hook of the prefix-doubling sort: one of its steps on its own.
#pragma once

#include <cstdint>
#include <span>

#include "diff/reference/doubling_sort.h"

namespace bzdelta {

// Sorts the unsorted group in slots start .. start + len - 1 by the key
// group_of[p + prefix_len] of each suffix p held there (signed comparisons),
// renumbers the resulting groups by their last slot and marks new singletons
// with -1. Nesting on the smaller-key parts is kept on a heap work list, so
// the thread's stack does not grow with the group's size.
void split_group(std::span<std::int64_t> suffix_array, std::span<std::int64_t> group_of,
                 std::int64_t start, std::int64_t len, std::int64_t prefix_len);

}  // namespace bzdelta
