// The index of the sort-free scan: every position of the file but the last,
// in the group of its two bytes, increasing inside each group, the groups in
// key order; the same on any number of threads and across the pieces of a
// parallel count.
#include "diff/scan/bigram_index.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

// The groups as a plain pass over the file gives them.
std::vector<std::vector<std::uint32_t>> expected_groups(const Bytes& data) {
  std::vector<std::vector<std::uint32_t>> groups(65536);
  for (std::size_t p = 0; p + 1 < data.size(); ++p)
    groups[BigramIndex::key_at(data.data() + p)].push_back(static_cast<std::uint32_t>(p));
  return groups;
}

void check_index(const Bytes& data, ThreadPool& pool, const std::string& what) {
  const BigramIndex index(data, pool);
  const auto groups = expected_groups(data);
  std::uint32_t before = 0;
  for (std::uint32_t key = 0; key < 65536; ++key) {
    ASSERT_EQ(index.begin(key), before) << what << ", group " << key;
    ASSERT_EQ(index.size(key), groups[key].size()) << what << ", group " << key;
    for (std::uint32_t i = 0; i < index.size(key); ++i)
      ASSERT_EQ(index.position(index.begin(key) + i), groups[key][i]) << what << ", group " << key;
    before = index.end(key);
  }
  EXPECT_EQ(before, data.size() - 1) << what;
}

// Subdivided, each group holds the same positions ordered by their third
// byte (the one position without one first), in order inside each subgroup.
void check_subdivided(const Bytes& data, ThreadPool& pool, const std::string& what) {
  BigramIndex index(data, pool);
  index.subdivide(pool);
  const auto groups = expected_groups(data);
  const std::size_t last = data.size() - 2;
  for (std::uint32_t key = 0; key < 65536; ++key) {
    ASSERT_EQ(index.size(key), groups[key].size()) << what << ", group " << key;
    if (groups[key].empty()) continue;
    ASSERT_TRUE(index.subdivided(key)) << what << ", group " << key;
    std::vector<std::uint32_t> expected;
    for (const std::uint32_t q : groups[key]) {
      if (q == last) expected.push_back(q);
    }
    for (int third = 0; third < 256; ++third) {
      ASSERT_EQ(index.sub_begin(key, static_cast<std::uint8_t>(third)),
                index.begin(key) + expected.size())
          << what << ", group " << key << ", third byte " << third;
      for (const std::uint32_t q : groups[key]) {
        if (q != last && data[q + 2] == third) expected.push_back(q);
      }
      ASSERT_EQ(index.sub_end(key, static_cast<std::uint8_t>(third)),
                index.begin(key) + expected.size())
          << what << ", group " << key << ", third byte " << third;
    }
    for (std::uint32_t i = 0; i < index.size(key); ++i)
      ASSERT_EQ(index.position(index.begin(key) + i), expected[i]) << what << ", group " << key;
  }
}

TEST(BigramIndex, GroupsEveryPositionByItsTwoBytesInOrder) {
  ThreadPool one(1), several(4);
  // Over 2^20 positions the count runs in pieces on the larger pool.
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"two bytes", Bytes{7, 9}},
      {"run", Bytes(5000, 3)},
      {"binary", test::binary_like(100000, 3, 0)},
      {"random, several pieces", test::random_bytes((std::size_t{1} << 21) + 77, 5)},
  };
  for (const auto& [what, data] : cases) {
    check_index(data, one, what + " on one thread");
    check_index(data, several, what + " on four threads");
    check_subdivided(data, one, what + ", subdivided on one thread");
    check_subdivided(data, several, what + ", subdivided on four threads");
  }
}

TEST(BigramIndex, GroupsLengthsAroundTheScattersBatches) {
  // The scatter takes positions in batches of 128 and the rest one by one:
  // lengths on either side of one, two and three batches, with keys from
  // a few byte values so that groups take many slots of one batch.
  ThreadPool one(1);
  for (const std::size_t positions : {127, 128, 129, 255, 256, 257, 383, 384, 385, 1000}) {
    Bytes data = test::random_bytes(positions + 1, positions);
    for (auto& b : data) b %= 3;
    check_index(data, one, std::to_string(positions) + " positions");
  }
}

TEST(BigramIndex, FitsFilesWhosePositionsFit32Bits) {
  EXPECT_FALSE(BigramIndex::fits(0));
  EXPECT_FALSE(BigramIndex::fits(1));
  EXPECT_TRUE(BigramIndex::fits(2));
  EXPECT_TRUE(BigramIndex::fits((std::uint64_t{1} << 32) - 2));
  EXPECT_FALSE(BigramIndex::fits((std::uint64_t{1} << 32) - 1));
}

}  // namespace
}  // namespace bzdelta
