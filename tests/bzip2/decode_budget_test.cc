// The parallel reader's memory budget: what is held against the limit, the
// room the consumer's kept bytes add, and how far ahead blocks fit.
#include "bzip2/decode_budget.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace bzdelta {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(DecodeBudget, TheLimitIsTheOldFileAndTheSlackSaturating) {
  EXPECT_EQ(parallel_decode_limit(0), kParallelDecodeSlack);
  EXPECT_EQ(parallel_decode_limit(1000), 1000 + kParallelDecodeSlack);
  EXPECT_EQ(parallel_decode_limit(kMax - 1), kMax);
}

TEST(DecodeBudget, ChargesAreHeldUntilGivenBackAndThePeakStays) {
  DecodeBudget budget(100);
  std::size_t a = 60, b = 30;
  budget.charge(a);
  budget.charge(b);
  EXPECT_EQ(budget.held(), 90u);
  EXPECT_EQ(budget.in_use(), 90u);  // no decoder arrays mapped
  EXPECT_FALSE(budget.over_limit());
  budget.uncharge(a);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(budget.held(), 30u);
  EXPECT_EQ(budget.peak(), 90u);
  std::size_t c = 71;
  budget.charge(c);
  EXPECT_TRUE(budget.over_limit());
  EXPECT_EQ(budget.peak(), 101u);
}

TEST(DecodeBudget, KeptBytesRaiseTheRoom) {
  DecodeBudget budget(100);
  std::size_t held = 150;
  budget.charge(held);
  EXPECT_TRUE(budget.over_limit());
  budget.keep(50);
  EXPECT_EQ(budget.room(), 150u);
  EXPECT_FALSE(budget.over_limit());
  DecodeBudget unbounded(kMax);
  unbounded.keep(10);
  EXPECT_EQ(unbounded.room(), kMax);
}

TEST(DecodeBudget, BlocksAheadFitByTheirArraysAndOutput) {
  // At block size 9 a block is taken to need its arrays and its 900,000
  // bytes before the run-length coding, each one being decoded as well.
  const std::uint64_t one = DecodeBudget::decoder_bytes('9') + DecodeBudget::block_bytes('9');
  EXPECT_EQ(DecodeBudget::block_bytes('9'), 900000u);
  EXPECT_EQ(DecodeBudget::block_bytes('1'), 100000u);
  EXPECT_EQ(DecodeBudget::decoder_bytes('9'), 5 * 900000u + (128u << 10));

  DecodeBudget budget(2 * one);
  EXPECT_TRUE(budget.blocks_ahead_fit('9', 0));
  EXPECT_TRUE(budget.blocks_ahead_fit('9', 1));
  EXPECT_FALSE(budget.blocks_ahead_fit('9', 2));
  // What is held already counts.
  std::size_t held = 1;
  budget.charge(held);
  EXPECT_FALSE(budget.blocks_ahead_fit('9', 1));
  budget.uncharge(held);
  // Smaller blocks need less.
  EXPECT_TRUE(budget.blocks_ahead_fit('1', 5));
}

TEST(DecodeBudget, TheMeanOfTheBlocksHandedOutReplacesTheGuessWhenLarger) {
  const std::uint64_t one = DecodeBudget::decoder_bytes('9') + DecodeBudget::block_bytes('9');
  DecodeBudget budget(one);
  EXPECT_TRUE(budget.blocks_ahead_fit('9', 0));
  // Blocks that decoded to far more than their size before the run-length
  // coding make the next one expected as large.
  budget.taken(3 * DecodeBudget::block_bytes('9'));
  budget.taken(DecodeBudget::block_bytes('9'));
  EXPECT_FALSE(budget.blocks_ahead_fit('9', 0));
  DecodeBudget roomy(DecodeBudget::decoder_bytes('9') + 2 * DecodeBudget::block_bytes('9'));
  roomy.taken(3 * DecodeBudget::block_bytes('9'));
  roomy.taken(DecodeBudget::block_bytes('9'));
  EXPECT_TRUE(roomy.blocks_ahead_fit('9', 0));
  // A smaller mean does not lower the guess.
  DecodeBudget small(one);
  small.taken(10);
  EXPECT_TRUE(small.blocks_ahead_fit('9', 0));
}

}  // namespace
}  // namespace bzdelta
