/*
 * Tests the prefix-doubling suffix sort as a whole, after each of its passes, and in the step that
 * splits a single group. Whole results are compared with a plain sort of the suffixes, and the
 * group numbers must end up as the inverse of the suffix array. While sorting, a group's number is
 * its last slot, and a negative entry -n in the suffix array marks n slots that are already in
 * order. The expected snapshots rely on both conventions.
 */
#include "diff/reference/doubling_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diff/reference/doubling_sort_testing.h"
#include "support/generators.h"
#include "support/suffix_array_oracle.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::naive_suffix_array;
using test::periodic;

using Array = std::vector<std::int64_t>;

// The two arrays are indexed differently: suffix_array by rank, giving a position, and group_of by
// position, giving a rank once sorting is done.
struct Sorted {
  Array suffix_array;
  Array group_of;
};

// Both arrays need one entry more than the input has bytes, for the empty suffix at the end.
Sorted sort(const Bytes& old, const SortPassObserver& observer = {}) {
  Sorted s{Array(old.size() + 1), Array(old.size() + 1)};
  sort_suffixes(old, s.suffix_array, s.group_of, observer);
  return s;
}

// Against the oracle: all L + 1 suffixes sorted as unsigned byte strings.
void expect_sorted_like_oracle(const Bytes& old, const std::string& what) {
  // Once each group holds a single suffix its number is its rank, so looking up the group of the
  // suffix at rank r must give r.
  Sorted s = sort(old);
  ASSERT_EQ(s.suffix_array, naive_suffix_array(old)) << what;
  for (std::size_t r = 0; r < s.suffix_array.size(); ++r)
    ASSERT_EQ(s.group_of[s.suffix_array[r]], static_cast<std::int64_t>(r)) << what << " rank " << r;
}

TEST(SortSuffixes, SmallCases) {
  struct Case {
    const char* name;
    Bytes old;
    Array expected;
  } cases[] = {
      {"empty", {}, {0}},
      {"one byte", {0x61}, {1, 0}},
      {"four equal bytes", {0x61, 0x61, 0x61, 0x61}, {4, 3, 2, 1, 0}},
      // The single suffix of byte 0 is left unmarked by the first pass.
      {"lone zero byte", {0x00, 0x01, 0x01}, {3, 0, 2, 1}},
      {"mississippi", test::to_bytes("mississippi"), {11, 10, 7, 4, 1, 0, 9, 8, 6, 3, 5, 2}},
  };
  for (const Case& c : cases) {
    Sorted s = sort(c.old);
    EXPECT_EQ(s.suffix_array, c.expected) << c.name;
    for (std::size_t r = 0; r < c.expected.size(); ++r)
      EXPECT_EQ(s.group_of[c.expected[r]], static_cast<std::int64_t>(r)) << c.name;
  }
}

// The observer is called once, with prefix length 0 for the initial grouping; the lone empty
// suffix is already in order.
TEST(SortSuffixes, EmptyOldRunsNoDoublingPass) {
  std::vector<std::int64_t> passes;
  sort({}, [&](std::int64_t h, auto, auto) { passes.push_back(h); });
  EXPECT_EQ(passes, (std::vector<std::int64_t>{0}));
}

TEST(SortSuffixes, BananaArraysAfterEveryPass) {
  struct Snapshot {
    std::int64_t prefix_len;
    Array suffix_array, group_of;
    bool operator==(const Snapshot&) const = default;
  };
  std::vector<Snapshot> seen;
  Sorted s = sort(test::to_bytes("banana"), [&](std::int64_t h, auto sa, auto g) {
    seen.push_back({h, Array(sa.begin(), sa.end()), Array(g.begin(), g.end())});
  });
  ASSERT_EQ(seen.size(), 4u);
  // Grouped by first byte: the empty suffix has slot 0, the three a's slots 1 to 3 with number 3,
  // b slot 4, and the two n's slots 5 and 6 with number 6.
  EXPECT_EQ(seen[0], (Snapshot{0, {-1, 1, 3, 5, -1, 2, 4}, {4, 3, 6, 3, 6, 3, 0}}));
  // Position 5 is followed by the empty suffix, so it leaves the a's and takes number 1. The n's
  // are split in the same pass because position 4 already sees that new number at position 5,
  // while position 2 sees 3.
  EXPECT_EQ(seen[1], (Snapshot{1, {-1, -1, 3, 1, -1, -1, -1}, {4, 3, 6, 3, 5, 1, 0}}));
  EXPECT_EQ(seen[2], (Snapshot{2, {-2, -1, -1, -1, -3, -1, -1}, {4, 3, 6, 2, 5, 1, 0}}));
  // The last pass only merges the runs into one.
  EXPECT_EQ(seen[3].prefix_len, 4);
  // A single run of all seven slots ends the sorting. The markers have overwritten the positions
  // by then, so the final order matches the inverse of group_of: position 6 has number 0 and comes
  // first.
  EXPECT_EQ(seen[3].suffix_array[0], -7);
  EXPECT_EQ(seen[3].group_of, seen[2].group_of);
  EXPECT_EQ(s.suffix_array, (Array{6, 5, 3, 1, 0, 4, 2}));
  EXPECT_EQ(s.group_of, (Array{4, 3, 6, 2, 5, 1, 0}));
}

// The values start at 0, not at a letter, so the zero byte is part of the alphabet; letters must
// not be zero.
Bytes over_alphabet(std::size_t size, std::uint64_t seed, std::uint8_t letters) {
  Bytes out = test::random_bytes(size, seed);
  for (auto& b : out) b = static_cast<std::uint8_t>(b % letters);
  return out;
}

TEST(SortSuffixes, MatchesNaiveSortOnRandomAndRepetitiveInputs) {
  for (std::size_t size : {2u, 15u, 16u, 17u, 33u, 100u, 257u, 1000u, 3000u}) {
    const std::string at = " size " + std::to_string(size);
    expect_sorted_like_oracle(test::random_bytes(size, size), "random" + at);
    expect_sorted_like_oracle(Bytes(size, 0x00), "run of 00" + at);
    expect_sorted_like_oracle(Bytes(size, 0xFF), "run of FF" + at);
    expect_sorted_like_oracle(periodic(size, "ab"), "period ab" + at);
    expect_sorted_like_oracle(periodic(size, "abcab"), "period abcab" + at);
    expect_sorted_like_oracle(periodic(size, std::string("\0\x01\0", 3)), "period 00 01 00" + at);
    expect_sorted_like_oracle(over_alphabet(size, size, 2), "two letters" + at);
    expect_sorted_like_oracle(over_alphabet(size, size + 7, 3), "three letters" + at);
  }
  // A long run with a few changed bytes: deep groups next to singletons.
  Bytes mostly_equal(2500, 0x61);
  for (std::size_t i : {0u, 700u, 701u, 1800u, 2499u}) mostly_equal[i] = 0x62;
  expect_sorted_like_oracle(mostly_equal, "run with islands");
}

TEST(SplitGroup, OrdersOneGroupByKeyAndNumbersItsParts) {
  // One group of positions 0 .. len - 1 at slots 1 .. len; the key of p is
  // group_of[p + h], set by hand with duplicates.
  const std::int64_t keys[20] = {7, 3, 3, 9, 1, 7, 7, 2, 3, 9, 4, 4, 0, 7, 5, 3, 8, 6, 6, 3};
  // Larger than the longest group, so the keys at p + h lie beyond the entries for positions 0 to
  // len - 1 and stay fixed while the split writes new group numbers.
  constexpr std::int64_t h = 21;
  for (std::int64_t len : {5, 15, 16, 20}) {  // both sides of the selection threshold
    Array sa(h + len + 1, 0), g(h + len + 1, 0);
    for (std::int64_t p = 0; p < len; ++p) {
      sa[1 + p] = p;
      // The whole group starts with the number of its last slot, which is len because slot 0 is
      // left out of the group.
      g[p] = len;
      g[p + h] = keys[p];
    }
    split_group(sa, g, 1, len, h);

    auto count_keys = [&](auto pred) { return std::count_if(keys, keys + len, pred); };
    for (std::int64_t p = 0; p < len; ++p) {
      // For len 5 the keys are 7, 3, 3, 9, 1. Key 3 has one smaller key and occurs twice, so its
      // part is slots 2 to 3 with number 3; key 7 has three smaller keys and gets slot 4 alone.
      const std::int64_t k = keys[p];
      const std::int64_t below = count_keys([&](std::int64_t v) { return v < k; });
      const std::int64_t equal = count_keys([&](std::int64_t v) { return v == k; });
      // The part of key k occupies slots below + 1 .. below + equal.
      EXPECT_EQ(g[p], below + equal) << "len " << len << " p " << p;
      if (equal == 1) {
        EXPECT_EQ(sa[below + 1], -1) << "len " << len << " p " << p;
      } else {
        // The order inside a part of equal keys is left open, so the test only looks for p
        // somewhere in its slots.
        EXPECT_NE(std::find(sa.begin() + below + 1, sa.begin() + below + equal + 1, p),
                  sa.begin() + below + equal + 1)
            << "len " << len << " p " << p;
      }
    }
  }
}

}  // namespace
}  // namespace bzdelta
