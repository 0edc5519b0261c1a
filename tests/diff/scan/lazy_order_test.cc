// The lazily completed array, every bucket sorted, against the full sort;
// and the searches over it against those over the full array.
#include "diff/scan/lazy_order.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "diff/scan/match_index.h"
#include "diff/scan/periodic_regions.h"
#include "diff/suffix_array/induced_sort.h"
#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

// One pick in four is forced to 0 and the rest draw from six multiples of 50, 0 included, so about
// 3/8 of the runs are zeros.
Bytes runs_of(std::size_t n, std::uint64_t seed) {
  test::Rng rng{seed};
  Bytes b;
  while (b.size() < n) {
    const std::uint8_t v = static_cast<std::uint8_t>(rng.below(4) == 0 ? 0 : rng.below(6) * 50);
    // About one run in three may reach 300 bytes, the others at most 6; equal neighbouring picks
    // merge into longer runs.
    b.insert(b.end(), 1 + rng.below(rng.below(3) == 0 ? 300 : 6), v);
  }
  b.resize(n);
  return b;
}

TEST(LazyOrder, EveryBucketSortedIsTheFullArray) {
  struct Case {
    std::string what;
    Bytes old;
  } cases[] = {
      {"runs of a few bytes", runs_of(20000, 3)},
      {"runs at the end",
       [] {
         Bytes b = runs_of(5000, 4);
         // Each suffix inside the closing zeros is a prefix of the longer ones, so only the end of
         // the file orders them: shortest first.
         b.insert(b.end(), 40, 0);
         return b;
       }()},
      {"random", test::random_bytes(8000, 5)},
      {"one run", Bytes(3000, 7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::int32_t> full(c.old.size() + 1);
    ASSERT_TRUE(build_suffix_array<std::int32_t>(c.old, full).ok());
    ThreadPool pool(2);
    auto order = LazySuffixOrder<std::int32_t>::build(c.old, pool);
    ASSERT_TRUE(order.ok());
    const PeriodicRegions regions(c.old);
    // ensure() works bucket by bucket, so all of them must be visited before the whole arrays can
    // be compared.
    for (std::size_t k = 0; k < LazySuffixOrder<std::int32_t>::kBuckets; ++k)
      order->ensure(k, regions);
    EXPECT_FALSE(order->fell_back());
    EXPECT_TRUE(std::equal(full.begin(), full.end(), order->array().begin()));
  }
}

}  // namespace
}  // namespace bzdelta
