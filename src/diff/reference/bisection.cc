/*
 * Halves a window of suffix array slots, then measures the match at both remaining ends.
 */
#include "diff/reference/bisection.h"

#include <algorithm>
#include <cstring>

namespace bzdelta {

Match find_match(std::span<const std::int64_t> suffix_array, ByteView old, ByteView tail) {
  const std::uint64_t l = old.size();
  std::uint64_t lo = 0;
  std::uint64_t m = l + 1;
  while (m > 2) {
    // Slot mid stays in the window on either branch: 5 slots give mid 2 and leave 3, then mid 1
    // leaves 2, where the loop must stop because mid would be 0.
    const std::uint64_t mid = (m - 1) / 2;
    const auto p = static_cast<std::uint64_t>(suffix_array[lo + mid]);
    const std::uint64_t c = std::min<std::uint64_t>(l - p, tail.size());
    if (c != 0 && std::memcmp(old.data() + p, tail.data(), c) < 0) {
      lo += mid;
      m -= mid;
    } else {
      m = mid + 1;
    }
  }
  const auto first = static_cast<std::uint64_t>(suffix_array[lo]);
  const auto last = static_cast<std::uint64_t>(suffix_array[lo + m - 1]);
  const std::uint64_t x = match_length(old.subspan(first), tail);
  const std::uint64_t y = match_length(old.subspan(last), tail);
  if (x > y) return {first, x};
  return {last, y};
}

}  // namespace bzdelta
