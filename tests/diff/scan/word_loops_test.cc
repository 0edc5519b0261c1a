// The word-at-a-time loops of the scan against the plain byte loops they
// replace, over lengths around the word size and pairs of every mix.
#include "diff/scan/word_loops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.h"

namespace bzdelta {
namespace {

// Checks the word-at-a-time loops against byte loops simple enough to trust by reading. The first
// test feeds both sides the same pairs of buffers, varying where they differ, where the range
// starts and how long it is, and walks extensions in both directions. The second test works out
// its expected count in place, since there the old side must also be bounds-checked. Fixed seeds
// keep the data the same on each run.
std::uint64_t plain_count(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t len) {
  std::uint64_t c = 0;
  for (std::uint64_t i = 0; i < len; ++i) c += a[i] == b[i];
  return c;
}

// Finds the length k that maximizes 2 * s - k, where s counts the equal bytes among the first k.
// The strict comparison keeps the shortest length on a tie: for equal, different, equal the scores
// are 1, 0, 1, so the result is 1. With Backward the pointers stand one past the range and the
// first byte compared is a[-1].
template <bool Backward>
std::uint64_t plain_extension(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t len) {
  std::int64_t s = 0, best = 0;
  std::uint64_t k = 0;
  for (std::uint64_t i = 1; i <= len; ++i) {
    const bool eq = Backward ? a[-static_cast<std::int64_t>(i)] == b[-static_cast<std::int64_t>(i)]
                             : a[i - 1] == b[i - 1];
    if (eq) ++s;
    if (2 * s - static_cast<std::int64_t>(i) > 2 * best - static_cast<std::int64_t>(k)) {
      best = s;
      k = i;
    }
  }
  return k;
}

TEST(ScanLoops, SameResultsAsTheByteLoops) {
  constexpr std::size_t kLen = 300;
  const Bytes a = test::random_bytes(kLen, 21);
  const Bytes noise = test::random_bytes(kLen, 22);
  // b differs from a where the rule says: equal stretches with scattered
  // differences, alternations, and stretches that rise and fall around
  // word edges.
  struct Case {
    const char* what;
    bool (*differs)(std::size_t i, std::uint8_t r);
  } cases[] = {
      {"equal", [](std::size_t, std::uint8_t) { return false; }},
      {"all different", [](std::size_t, std::uint8_t) { return true; }},
      {"random", [](std::size_t, std::uint8_t r) { return r < 128; }},
      {"mostly equal", [](std::size_t, std::uint8_t r) { return r < 16; }},
      {"mostly different", [](std::size_t, std::uint8_t r) { return r >= 16; }},
      {"alternating", [](std::size_t i, std::uint8_t) { return i % 2 == 1; }},
      {"two of three", [](std::size_t i, std::uint8_t) { return i % 3 == 2; }},
      {"stretches of 13", [](std::size_t i, std::uint8_t) { return (i / 13) % 2 == 1; }},
      {"stretches of 5 and 9", [](std::size_t i, std::uint8_t) { return i % 14 >= 9; }},
  };
  for (const Case& c : cases) {
    Bytes b = a;
    for (std::size_t i = 0; i < kLen; ++i) {
      // The XOR operand lies between 1 and 255 and is never zero, so a position chosen to differ
      // really does.
      if (c.differs(i, noise[i])) b[i] = static_cast<std::uint8_t>(a[i] ^ (1 + noise[i] % 255));
    }
    for (std::uint64_t start : {0, 1, 7}) {
      // Lengths go one by one up to 40, then in steps of 17, which also varies the tail left after
      // whole words.
      for (std::uint64_t len = 0; start + len <= kLen; len += len < 40 ? 1 : 17) {
        const std::uint8_t* pa = a.data() + start;
        const std::uint8_t* pb = b.data() + start;
        const std::string where = std::string(c.what) + ", start " + std::to_string(start) +
                                  ", length " + std::to_string(len);
        EXPECT_EQ(scan_loops::count_equal(pa, pb, len), plain_count(pa, pb, len)) << where;
        EXPECT_EQ(scan_loops::best_extension<false>(pa, pb, len),
                  plain_extension<false>(pa, pb, len))
            << where;
        // Backward from the end of the range.
        EXPECT_EQ(scan_loops::best_extension<true>(pa + len, pb + len, len),
                  plain_extension<true>(pa + len, pb + len, len))
            << where;
      }
    }
  }
}

TEST(ScanLoops, AlignedCountsStayInsideTheOldFile) {
  const Bytes old = test::random_bytes(100, 31);
  Bytes neu = test::random_bytes(150, 32);
  // One rule plants matches at two offsets: q = 20 copies old[70], offset 50, while q = 50 copies
  // old[0], offset -50.
  for (std::size_t q = 20; q < 140; q += 3) neu[q] = old[(q + 50) % 100];  // offset -50 and 50
  for (std::int64_t offset : {-200, -50, -1, 0, 1, 50, 99, 100, 300}) {
    for (auto [from, to] :
         {std::pair<std::uint64_t, std::uint64_t>{0, 150}, {10, 60}, {70, 71}, {90, 90}}) {
      std::uint64_t expected = 0;
      for (std::uint64_t q = from; q < to; ++q) {
        const std::int64_t o = static_cast<std::int64_t>(q) + offset;
        // The range test comes before the index, so positions outside the old file count as
        // unequal and are not read.
        expected += o >= 0 && o < 100 && old[static_cast<std::size_t>(o)] == neu[q];
      }
      EXPECT_EQ(scan_loops::count_aligned(old, neu, from, to, offset), expected)
          << "offset " << offset << ", [" << from << ", " << to << ")";
    }
  }
}

}  // namespace
}  // namespace bzdelta
