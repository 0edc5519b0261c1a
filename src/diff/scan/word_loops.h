// The byte loops of the match scan, eight bytes at a time. Each function
// gives exactly the result of the plain loop described above it; the fast
// pipeline uses them, the literal one keeps the plain loops.
#pragma once

#include <bzdelta/bytes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace bzdelta::scan_loops {

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The number of zero bytes of x. A byte's high bit in `nonzero` is set
// exactly when the byte is not zero: adding 0x7F to its low seven bits sets
// the high bit unless they are all clear, and no carry leaves the byte. The
// multiplication sums the eight flags into the top byte (a popcount
// instruction is not in the baseline instruction set).
inline unsigned zero_bytes(std::uint64_t x) {
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  const std::uint64_t nonzero = (((x & kLow7) + kLow7) | x) & ~kLow7;
  return 8 - static_cast<unsigned>(((nonzero >> 7) * kOnes) >> 56);
}

// The number of i in [0, len) with a[i] == b[i].
inline std::uint64_t count_equal(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t len) {
  std::uint64_t count = 0;
  std::uint64_t i = 0;
  for (; i + 8 <= len; i += 8) count += zero_bytes(load64(a + i) ^ load64(b + i));
  for (; i < len; ++i) count += a[i] == b[i];
  return count;
}

// The number of q in [from, to) with 0 <= q + offset < old.size() and
// old[q + offset] == neu[q]: how often an alignment holds over a stretch of
// the new file.
inline std::uint64_t count_aligned(ByteView old, ByteView neu, std::uint64_t from, std::uint64_t to,
                                   std::int64_t offset) {
  const std::int64_t lo = std::max(static_cast<std::int64_t>(from), -offset);
  const std::int64_t hi =
      std::min(static_cast<std::int64_t>(to), static_cast<std::int64_t>(old.size()) - offset);
  if (lo >= hi) return 0;
  return count_equal(old.data() + (lo + offset), neu.data() + lo,
                     static_cast<std::uint64_t>(hi - lo));
}

// An alignment extended over k pairs, e of them equal, scores 2e - k. Over
// the pairs (a[i], b[i]) for i = 0, 1, .. len - 1 (or
// (a[-1 - i], b[-1 - i]) when Backward), the smallest k in [0, len] with
// the best score:
//   s = best = k = 0
//   for i = 1 .. len: s += pair i - 1 equal; if 2s - i > 2best - k: best, k = s, i
template <bool Backward>
std::uint64_t best_extension(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t len) {
  auto word_at = [&](std::uint64_t i) {
    // The eight pairs i .. i + 7; their order does not matter to the count.
    return Backward ? load64(a - i - 8) ^ load64(b - i - 8) : load64(a + i) ^ load64(b + i);
  };
  auto equal_at = [&](std::uint64_t i) {
    return Backward ? a[-1 - static_cast<std::int64_t>(i)] == b[-1 - static_cast<std::int64_t>(i)]
                    : a[i] == b[i];
  };
  std::int64_t score = 0;  // 2 * equal - pairs so far
  std::int64_t best = 0;
  std::uint64_t best_len = 0;
  auto step = [&](std::uint64_t i) {
    score += equal_at(i) ? 1 : -1;
    if (score > best) {
      best = score;
      best_len = i + 1;
    }
  };
  std::uint64_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const std::int64_t equal = zero_bytes(word_at(i));
    // No prefix of the word gains more than its equal pairs.
    if (score + equal <= best) {
      score += 2 * equal - 8;
    } else if (equal == 8) {
      // Rising all the way: the word's end is the first best.
      score += 8;
      best = score;
      best_len = i + 8;
    } else {
      for (std::uint64_t k = i; k < i + 8; ++k) step(k);
    }
  }
  for (; i < len; ++i) step(i);
  return best_len;
}

}  // namespace bzdelta::scan_loops
