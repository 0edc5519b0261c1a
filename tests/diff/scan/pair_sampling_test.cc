// The guess that tries the sort-free scan: the share of the new file's
// samples found in the old file.
#include "diff/scan/pair_sampling.h"

#include <gtest/gtest.h>

#include "common/thread_pool.h"
#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

TEST(PairSampling, SharesTheSamplesOfWhatTheFilesHaveInCommon) {
  ThreadPool pool(4);
  const Bytes old = test::random_bytes(std::size_t{3} << 20, 1);
  // A file shares all of its samples with itself, and nearly all with a
  // copy edited here and there.
  EXPECT_EQ(shared_samples(old, old, pool), 1.0);
  EXPECT_GT(shared_samples(old, test::edited_scattered(old, 2, 50), pool), 0.95);
  // Unrelated data shares none.
  EXPECT_LT(shared_samples(old, test::random_bytes(std::size_t{1} << 20, 3), pool), 0.01);
  // A new file with half of its bytes new shares about half.
  Bytes half(old.begin(), old.begin() + (old.size() / 2));
  const Bytes fresh = test::random_bytes(old.size() / 2, 4);
  half.insert(half.end(), fresh.begin(), fresh.end());
  const double share = shared_samples(old, half, pool);
  EXPECT_GT(share, 0.35);
  EXPECT_LT(share, 0.65);
}

// Every window of a new file that is a piece of the old one is a window of the
// old file too, wherever the pieces of either file's hashing begin and end.
TEST(PairSampling, APieceOfTheOldFileSharesEverySample) {
  ThreadPool pool1(1), pool3(3), pool4(4);
  const Bytes old = test::random_bytes((std::size_t{5} << 20) + 77, 6);
  for (ThreadPool* pool : {&pool1, &pool3, &pool4}) {
    for (const std::size_t from : {std::size_t{1}, std::size_t{5}, std::size_t{4099}}) {
      for (const std::size_t length :
           {std::size_t{40000}, std::size_t{1} << 20, old.size() - from}) {
        const Bytes piece(old.begin() + static_cast<std::ptrdiff_t>(from),
                          old.begin() + static_cast<std::ptrdiff_t>(from + length));
        EXPECT_EQ(shared_samples(old, piece, *pool), 1.0)
            << pool->size() << " threads, from " << from << ", " << length << " bytes";
      }
    }
  }
}

TEST(PairSampling, ANewFileTooShortToSampleCountsAsShared) {
  ThreadPool pool(1);
  EXPECT_EQ(shared_samples(test::random_bytes(1000, 5), Bytes(20, 1), pool), 1.0);
}

}  // namespace
}  // namespace bzdelta
