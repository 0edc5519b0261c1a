// The induced-sorting construction against an independent oracle: the L + 1
// suffixes sorted by plain byte-string comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "diff/sa_build.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

// The empty suffix at position L takes part, hence L + 1 entries. memcmp compares bytes as
// unsigned, and when one suffix is a prefix of the other the shorter comes first: "aa" gives {2,
// 1, 0}.
std::vector<std::int64_t> naive_suffix_array(const Bytes& s) {
  std::vector<std::int64_t> sa(s.size() + 1);
  for (std::size_t i = 0; i < sa.size(); ++i) sa[i] = static_cast<std::int64_t>(i);
  std::sort(sa.begin(), sa.end(), [&](std::int64_t a, std::int64_t b) {
    const std::size_t la = s.size() - a, lb = s.size() - b;
    const int c = std::memcmp(s.data() + a, s.data() + b, std::min(la, lb));
    return c != 0 ? c < 0 : la < lb;
  });
  return sa;
}

template <typename Index>
std::vector<std::int64_t> built(const Bytes& s) {
  // The filler value makes a slot that the construction fails to write show up as a wrong entry,
  // which a zero might hide.
  std::vector<Index> sa(s.size() + 1, 12345);
  EXPECT_TRUE(build_suffix_array<Index>(s, sa).ok());
  return {sa.begin(), sa.end()};
}

// An ASSERT here leaves only this function, so the calling loop goes on with its next input.
void check(const Bytes& s, const std::string& what) {
  const auto expected = naive_suffix_array(s);
  ASSERT_EQ(built<std::int32_t>(s), expected) << what << " (32-bit), size " << s.size();
  ASSERT_EQ(built<std::int64_t>(s), expected) << what << " (64-bit), size " << s.size();
  // The parity of the size picks the index width of the holder: odd sizes use the wide form and
  // even sizes the narrow one. Both forms are thus covered without building each input twice more.
  auto held = SuffixArray::build(s, /*wide=*/s.size() % 2 == 1);
  ASSERT_TRUE(held.ok());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ((*held)[i], expected[i]) << what;
}

// Each round appends the previous string to the current one: "ab", "aba", "abaab", "abaababa". For
// n = 7 the loop stops at 8 characters and the result is cut to "abaabab".
Bytes fibonacci(std::size_t n) {
  std::string a = "a", b = "ab";
  while (b.size() < n) {
    std::string c = b + a;
    a = std::move(b);
    b = std::move(c);
  }
  return testing::to_bytes(b.substr(0, n));
}

// The unit must not be empty, as its size is the divisor. The last repeat may be cut short: 7
// bytes of "abcab" are "abcabab".
Bytes periodic(std::size_t n, const std::string& unit) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(unit[i % unit.size()]);
  return out;
}

// The remainder maps each random byte to one of the first letters from 'a', so letters must not be
// zero.
Bytes alphabet(std::size_t n, unsigned letters, std::uint64_t seed) {
  Bytes out = testing::random_bytes(n, seed);
  for (auto& c : out) c = static_cast<std::uint8_t>('a' + c % letters);
  return out;
}

TEST(FastSuffixArray, DocumentedSmallCases) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> sa;
  } cases[] = {
      {"", {0}},
      {"x", {1, 0}},
      {"aaaa", {4, 3, 2, 1, 0}},
      {"banana", {6, 5, 3, 1, 0, 4, 2}},
      {std::string("\0\1\1", 3), {3, 0, 2, 1}},
      {"mississippi", {11, 10, 7, 4, 1, 0, 9, 8, 6, 3, 5, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(built<std::int32_t>(testing::to_bytes(c.text)), c.sa) << c.text;
    EXPECT_EQ(built<std::int64_t>(testing::to_bytes(c.text)), c.sa) << c.text;
  }
}

TEST(FastSuffixArray, EveryShortBinaryString) {
  // All strings over {0, 255} up to length 12: every type pattern of LMS
  // positions that short strings can have, and the extreme byte values.
  for (std::size_t len = 0; len <= 12; ++len) {
    // Bit i of the counter chooses byte i, so length 3 with bits 1 is 255, 0, 0. Length 0 gives
    // one round with the empty string, and the lengths together give 8,191 strings.
    for (std::uint32_t bits = 0; bits < (1u << len); ++bits) {
      Bytes s;
      for (std::size_t i = 0; i < len; ++i) s.push_back((bits >> i) & 1 ? 255 : 0);
      check(s, "binary " + std::to_string(bits));
    }
  }
}

TEST(FastSuffixArray, RandomAndRepetitiveInputs) {
  const std::size_t sizes[] = {2, 3, 7, 64, 255, 1000, 4096, 12007};
  for (std::size_t n : sizes) {
    check(testing::random_bytes(n, n), "random");
    check(alphabet(n, 2, n + 1), "two letters");
    check(alphabet(n, 4, n + 2), "four letters");
    check(Bytes(n, 0), "zeros");
    check(Bytes(n, 255), "ones");
    check(periodic(n, "ab"), "period 2");
    check(periodic(n, "abcab"), "period 5");
    check(periodic(n, std::string("\3\2\1", 3)), "descending period");
    check(fibonacci(n), "fibonacci");
    // Long repeats of a random block: deep recursion with few names.
    const Bytes block = testing::random_bytes(37, n + 3);
    Bytes rep(n);
    for (std::size_t i = 0; i < n; ++i) rep[i] = block[i % block.size()];
    // One flipped bit in the middle breaks the repeat, so suffixes that agree for a long way must
    // be told apart at the edit. The sizes up to 7 are left unedited.
    if (n > 10) rep[n / 2] ^= 1;
    check(rep, "repeated block with an edit");
  }
  // Random bytes differ early, so the oracle's comparisons stay short even at this size; on the
  // repetitive inputs above they can run through most of a suffix.
  check(testing::random_bytes(300000, 7), "large random");
}

}  // namespace
}  // namespace bzdelta
