// The induced-sorting construction against an independent oracle: the L + 1
// suffixes sorted by plain byte-string comparison.
#include "diff/suffix_array/induced_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "support/generators.h"
#include "support/suffix_array_oracle.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::naive_suffix_array;
using test::periodic;

// Builds suffix arrays in several ways and demands the same order from each. Small and medium
// inputs go through both index widths and are compared with the naive oracle, first with default
// options and then on local pools with the parallel thresholds lowered. A further test makes job
// submission fail and then reuses the same pool. The largest inputs use a one-thread build as the
// reference instead.
template <typename Index>
std::vector<std::int64_t> built(const Bytes& s) {
  // One slot more than the bytes, for the empty suffix. The filler is not zero, so a slot left
  // unwritten does not pass for position 0.
  std::vector<Index> sa(s.size() + 1, 12345);
  EXPECT_TRUE(build_suffix_array<Index>(s, sa).ok());
  return {sa.begin(), sa.end()};
}

// A failed ASSERT here returns from this helper only; the calling test goes on with its next
// input.
void check(const Bytes& s, const std::string& what) {
  const auto expected = naive_suffix_array(s);
  ASSERT_EQ(built<std::int32_t>(s), expected) << what << " (32-bit), size " << s.size();
  ASSERT_EQ(built<std::int64_t>(s), expected) << what << " (64-bit), size " << s.size();
  // The width follows the parity of the size, so the sizes in the tests reach both forms without
  // doubling the work.
  auto held = SuffixArray::build(s, /*wide=*/s.size() % 2 == 1);
  ASSERT_TRUE(held.ok());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ((*held)[i], expected[i]) << what;
}

// Each string is the one before followed by the one before that: a, ab, aba, abaab. Every string
// is a prefix of the next, so cutting the last to n gives the same text however far the loop ran;
// n = 4 gives abaa.
Bytes fibonacci(std::size_t n) {
  std::string a = "a", b = "ab";
  while (b.size() < n) {
    std::string c = b + a;
    a = std::move(b);
    b = std::move(c);
  }
  return test::to_bytes(b.substr(0, n));
}

// The modulo folds random bytes onto the first letters from 'a' on; fewer letters mean longer
// repeats between suffixes.
Bytes alphabet(std::size_t n, unsigned letters, std::uint64_t seed) {
  Bytes out = test::random_bytes(n, seed);
  for (auto& c : out) c = static_cast<std::uint8_t>('a' + c % letters);
  return out;
}

TEST(FastSuffixArray, DocumentedSmallCases) {
  // The empty suffix sorts first, so each expected array begins with the length of its text. For
  // banana, 6 is followed by 5 (a), 3 (ana) and 1 (anana). The text with a zero byte needs its
  // explicit length, or the string would end at that byte.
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
    EXPECT_EQ(built<std::int32_t>(test::to_bytes(c.text)), c.sa) << c.text;
    EXPECT_EQ(built<std::int64_t>(test::to_bytes(c.text)), c.sa) << c.text;
  }
}

TEST(FastSuffixArray, EveryShortBinaryString) {
  // All strings over {0, 255} up to length 12: every type pattern of LMS
  // positions that short strings can have, and the extreme byte values.
  for (std::size_t len = 0; len <= 12; ++len) {
    // Bit i selects byte i, so length 2 with bits = 2 gives 0, 255. Each length contributes 2^len
    // strings, 8191 in all. The bytes must compare as unsigned, with 255 above 0.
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
    check(test::random_bytes(n, n), "random");
    check(alphabet(n, 2, n + 1), "two letters");
    check(alphabet(n, 4, n + 2), "four letters");
    check(Bytes(n, 0), "zeros");
    check(Bytes(n, 255), "ones");
    check(periodic(n, "ab"), "period 2");
    check(periodic(n, "abcab"), "period 5");
    check(periodic(n, std::string("\3\2\1", 3)), "descending period");
    check(fibonacci(n), "fibonacci");
    // Long repeats of a random block: deep recursion with few names.
    const Bytes block = test::random_bytes(37, n + 3);
    Bytes rep(n);
    for (std::size_t i = 0; i < n; ++i) rep[i] = block[i % block.size()];
    // One flipped bit in the middle breaks the period, so suffixes that agree for a long stretch
    // are decided there rather than at the end of the text.
    if (n > 10) rep[n / 2] ^= 1;
    check(rep, "repeated block with an edit");
  }
  check(test::random_bytes(300000, 7), "large random");
}

// Runs of random bytes, up to n / 4 long, and one of half the string that
// ends higher: runs that span whole pieces of the parallel passes.
Bytes runs(std::size_t n, std::uint64_t seed) {
  // Bytes are used in pairs, one for a run's length and one for its value. For n = 20000 longest
  // is 5001, so a length byte of 0 gives a run of 1 and 255 gives 4982. The last run is clipped to
  // end at n.
  const Bytes r = test::random_bytes(2 * n + 2, seed);
  const std::size_t longest = n / 4 + 1;
  Bytes out;
  for (std::size_t k = 0; out.size() < n; k += 2) {
    const std::size_t len = 1 + r[k % r.size()] * longest / 256;
    out.insert(out.end(), std::min(len, n - out.size()), r[(k + 1) % r.size()]);
  }
  // For n = 20000 this fills positions 2500 to 12499 with 1 and puts 255 at 12500. Because the run
  // ends in a higher byte, each suffix starting in it sorts before the one starting a byte later.
  std::fill(out.begin() + n / 8, out.begin() + n / 8 + n / 2, std::uint8_t{1});
  if (n / 8 + n / 2 < n) out[n / 8 + n / 2] = 255;
  return out;
}

// The parallel scans on local pools of several sizes, with blocks small
// enough that every input crosses many block boundaries and cuts.
struct ParallelSetting {
  std::size_t threads;
  // Passed on as block_slots_per_thread, so it is a count for each thread and not for the whole
  // pool.
  std::size_t block_slots;
};
constexpr ParallelSetting kParallelSettings[] = {{2, 16}, {7, 64}, {7, 4096}, {3, 1 << 15}};

template <typename Index>
std::vector<std::int64_t> built_on(const Bytes& s, ThreadPool& pool, std::size_t block_slots,
                                   bool doubling) {
  SaBuildOptions options;
  options.pool = &pool;
  options.parallel_min_input = 0;
  options.parallel_min_length = 0;
  options.parallel_min_threads = 2;
  options.doubling_min_threads = doubling ? 1 : SIZE_MAX;
  options.doubling_heap_min_threads = doubling ? 1 : SIZE_MAX;
  options.spare_cores_only = false;
  options.block_slots_per_thread = block_slots;
  std::vector<Index> sa(s.size() + 1, 12345);
  EXPECT_TRUE(build_suffix_array<Index>(s, sa, options).ok());
  return {sa.begin(), sa.end()};
}

TEST(FastSuffixArray, ParallelScansMatchTheOracle) {
  ThreadPool pool7(7), pool2(2), pool3(3);
  auto pool_for = [&](std::size_t t) -> ThreadPool& {
    return t == 7 ? pool7 : t == 3 ? pool3 : pool2;
  };
  const std::size_t sizes[] = {1, 2, 100, 5000, 20000};
  for (std::size_t n : sizes) {
    const Bytes inputs[] = {test::random_bytes(n, n), alphabet(n, 2, n + 1), Bytes(n, 0),
                            periodic(n, "abcab"),     fibonacci(n),          runs(n, n + 2)};
    for (const Bytes& s : inputs) {
      const auto expected = naive_suffix_array(s);
      for (const auto& setting : kParallelSettings) {
        ThreadPool& pool = pool_for(setting.threads);
        // The reduced problem by doubling, and by recursion on the pool.
        for (const bool doubling : {true, false}) {
          ASSERT_EQ(built_on<std::int32_t>(s, pool, setting.block_slots, doubling), expected)
              << "size " << n << ", threads " << setting.threads << ", block "
              << setting.block_slots << ", doubling " << doubling;
          ASSERT_EQ(built_on<std::int64_t>(s, pool, setting.block_slots, doubling), expected)
              << "size " << n << ", threads " << setting.threads << ", doubling " << doubling;
        }
      }
    }
  }
}

// Every length up to 200, serially and in pieces of 16 slots: the suffix
// types are taken 64 positions at a time, so these cover words cut by the
// string's ends and by the pieces, and runs of one byte that cross whole
// words (their type comes from the word above). Bytes on both sides of 0x80
// catch a signed comparison.
TEST(FastSuffixArray, EveryLengthUpTo200MatchesTheOracle) {
  ThreadPool pool2(2), pool7(7);
  auto word_runs = [](std::size_t n, std::uint64_t seed) {
    const Bytes r = test::random_bytes(n + 1, seed);
    const std::size_t lengths[] = {63, 1, 64, 2, 65, 129, 3, 128};
    Bytes out;
    for (std::size_t k = 0; out.size() < n; ++k) {
      const std::size_t len = std::min(lengths[k % 8], n - out.size());
      out.insert(out.end(), len, static_cast<std::uint8_t>(0x7e + r[k] % 4));
    }
    return out;
  };
  for (std::size_t n = 0; n <= 200; ++n) {
    Bytes near_sign = test::random_bytes(n, 3 * n + 1);
    for (auto& c : near_sign) c = static_cast<std::uint8_t>(c % 2 == 0 ? 0x7f + c % 3 : c);
    const Bytes inputs[] = {test::random_bytes(n, n), near_sign,          alphabet(n, 2, n + 5),
                            periodic(n, "ab"),        periodic(n, "aab"), periodic(n, "ba"),
                            word_runs(n, n + 9),      Bytes(n, 0x80)};
    for (const Bytes& s : inputs) {
      check(s, "length " + std::to_string(n));
      const auto expected = naive_suffix_array(s);
      ASSERT_EQ(built_on<std::int32_t>(s, pool2, 16, false), expected)
          << "size " << n << ", 2 threads";
      ASSERT_EQ(built_on<std::int64_t>(s, pool7, 16, true), expected)
          << "size " << n << ", 7 threads";
    }
  }
}

// Helpers that cannot all be queued: the sort throws std::bad_alloc (which
// the public operations give as "out of memory") once those already running
// have stopped, and the pool sorts again afterwards.
TEST(FastSuffixArray, ParallelScansWhoseHelpersCannotBeQueuedThrowBadAlloc) {
  const Bytes s = test::random_bytes(20000, 77);
  const auto expected = naive_suffix_array(s);
  SaBuildOptions options;
  options.parallel_min_input = 0;
  options.parallel_min_length = 0;
  options.parallel_min_threads = 2;
  options.spare_cores_only = false;
  options.block_slots_per_thread = 64;
  for (std::size_t queued : {0, 1, 3, 5, 6, 8, 20}) {
    SCOPED_TRACE(std::to_string(queued) + " jobs queued");
    ThreadPool pool(7, ThreadPool::Faults{SIZE_MAX, queued});
    options.pool = &pool;
    std::vector<std::int32_t> sa(s.size() + 1);
    EXPECT_THROW((void)build_suffix_array<std::int32_t>(s, sa, options), std::bad_alloc);
    pool.fail_submits_after(SIZE_MAX);
    ASSERT_TRUE(build_suffix_array<std::int32_t>(s, sa, options).ok());
    EXPECT_EQ(std::vector<std::int64_t>(sa.begin(), sa.end()), expected);
  }
}

// On one thread, reduced strings of more than 2^17 names (random bytes name
// nearly every one of their ~n / 3 LMS substrings apart) run the serial
// scan that prefetches their bucket pointers, or the serial doubling; the
// block size, used only on several threads, must not change the array.
TEST(FastSuffixArray, OneThreadScansOfLargeAlphabetsMatchTheOracle) {
  ThreadPool serial_pool(1);
  const Bytes s = test::random_bytes(600000, 21);
  const auto expected = naive_suffix_array(s);
  for (const bool doubling : {false, true}) {
    for (const std::size_t block : {std::size_t{1} << 15, std::size_t{1000}, std::size_t{1}}) {
      SCOPED_TRACE("block " + std::to_string(block) + (doubling ? ", doubling" : ""));
      EXPECT_EQ(built_on<std::int32_t>(s, serial_pool, block, doubling), expected);
      EXPECT_EQ(built_on<std::int64_t>(s, serial_pool, block, doubling), expected);
    }
  }
}

// Two threads with the default doubling settings: the doubling's bitmaps
// go into the array's free part where they fit (and the names are not too
// few), next to the keys and the reduced string they must not touch.
TEST(FastSuffixArray, TwoThreadsDoubleInTheFreePartLikeTheSerial) {
  ThreadPool serial_pool(1), pool2(2);
  const std::size_t n = std::size_t{1} << 20;
  Bytes repeated(n);
  const Bytes block = test::random_bytes(50000, 31);
  for (std::size_t i = 0; i < n; ++i) repeated[i] = block[i % block.size()];
  repeated[n / 2] ^= 0x11;
  // Words of a few letters between spaces, like text: fewer LMS positions
  // than random bytes, leaving room for the bitmaps at the top level.
  const Bytes r = test::random_bytes(n, 35);
  Bytes words;
  for (std::size_t i = 0; words.size() < n; ++i) {
    const std::size_t len = 2 + r[i % n] % 7;
    for (std::size_t k = 0; k < len && words.size() < n; ++k)
      words.push_back(static_cast<std::uint8_t>('a' + r[(i * 7 + k) % n] % 12));
    if (words.size() < n) words.push_back(' ');
  }
  const Bytes inputs[] = {words, alphabet(n, 20, 32), repeated, test::random_bytes(n, 34)};
  for (const Bytes& s : inputs) {
    const auto expected = built_on<std::int32_t>(s, serial_pool, 1 << 15, false);
    for (const bool wide : {false, true}) {
      SaBuildOptions options;
      options.pool = &pool2;
      options.parallel_min_input = 0;
      options.parallel_min_length = 0;
      options.spare_cores_only = false;
      options.block_slots_per_thread = 1 << 12;
      std::vector<std::int64_t> got;
      if (wide) {
        std::vector<std::int64_t> sa(s.size() + 1, 7);
        ASSERT_TRUE(build_suffix_array<std::int64_t>(s, sa, options).ok());
        got = sa;
      } else {
        std::vector<std::int32_t> sa(s.size() + 1, 7);
        ASSERT_TRUE(build_suffix_array<std::int32_t>(s, sa, options).ok());
        got.assign(sa.begin(), sa.end());
      }
      EXPECT_EQ(got, expected) << "wide " << wide;
    }
  }
}

TEST(FastSuffixArray, ParallelScansMatchTheSerialOnLargeInputs) {
  ThreadPool serial_pool(1), pool2(2), pool7(7);
  const std::size_t n = std::size_t{2} << 20;
  Bytes text = alphabet(n, 20, 11);  // few letters: deep recursion
  for (std::size_t i = 0; i < n; i += 4096) text[i] = static_cast<std::uint8_t>(i >> 12);
  Bytes repeated(n);
  const Bytes block = test::random_bytes(100000, 12);
  for (std::size_t i = 0; i < n; ++i) repeated[i] = block[i % block.size()];
  repeated[n / 3] ^= 0x55;
  const Bytes inputs[] = {test::random_bytes(n, 10), text, repeated, periodic(n, "abcdefg"),
                          Bytes(n, 0)};
  for (const Bytes& s : inputs) {
    const auto expected = built_on<std::int32_t>(s, serial_pool, 1 << 15, false);
    EXPECT_EQ(built_on<std::int32_t>(s, pool2, 1 << 15, false), expected);
    EXPECT_EQ(built_on<std::int32_t>(s, pool2, 1 << 15, true), expected);
    EXPECT_EQ(built_on<std::int32_t>(s, pool7, 1 << 12, true), expected);
    EXPECT_EQ(built_on<std::int32_t>(s, pool7, 1 << 15, true), expected);
  }
}

}  // namespace
}  // namespace bzdelta
