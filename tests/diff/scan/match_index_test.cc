// The fast finder against the reference bisection, at every cursor of inputs
// chosen to exercise each of its shortcuts: the top-level copy (random
// data), skipped known prefixes (long repeats), region jumps and path
// replays (runs and short periods, with the edits that end them, searched in
// several orders).
#include "diff/scan/match_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "common/thread_pool.h"
#include "diff/reference/bisection.h"
#include "diff/scan/periodic_regions.h"
#include "diff/scan/scan_driver.h"
#include "diff/suffix_array/induced_sort.h"
#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::periodic;

Bytes insert(Bytes b, std::size_t at, const std::string& what) {
  b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), what.begin(), what.end());
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

template <typename Index>
void check_all_cursors(const Bytes& old, const Bytes& neu, const std::string& what) {
  std::vector<Index> sa(old.size() + 1);
  ASSERT_TRUE(build_suffix_array<Index>(old, sa).ok());
  const std::vector<std::int64_t> wide(sa.begin(), sa.end());
  FastMatchIndex<Index> index(sa, old, neu);
  // One state walks forward like the scan; a second one searches backward,
  // so replays also start from paths recorded at other cursors.
  FastSearchState forward, backward;
  for (std::size_t c = 0; c < neu.size(); ++c) {
    const Match expected = find_match(wide, old, ByteView(neu).subspan(c));
    const Match got = index.find(c, forward);
    ASSERT_EQ(got, expected) << what << " at cursor " << c << ": got (" << got.pos << ", "
                             << got.len << "), expected (" << expected.pos << ", " << expected.len
                             << ")";
  }
  for (std::size_t c = neu.size(); c-- > 0;) {
    ASSERT_EQ(index.find(c, backward), find_match(wide, old, ByteView(neu).subspan(c)))
        << what << " backward at cursor " << c;
  }
  // Batches of find_batch: consecutive cursors up to the last one (tails of
  // one and two bytes), a batch of one, more cursors than lanes, and
  // cursors out of order with repeats, each batch with one state.
  std::vector<std::uint64_t> all(neu.size());
  for (std::size_t c = 0; c < neu.size(); ++c) all[c] = c;
  std::vector<std::uint64_t> shuffled;
  for (std::size_t c = 0; c < neu.size(); ++c) shuffled.push_back((c * 7919) % neu.size());
  shuffled.insert(shuffled.end(), all.rbegin(),
                  all.rbegin() + std::min<std::size_t>(all.size(), 5));
  for (const auto* cursors : {&all, &shuffled}) {
    for (std::size_t width : {std::size_t{1}, std::size_t{3}, FastMatchIndex<Index>::kBatchLanes,
                              3 * FastMatchIndex<Index>::kBatchLanes + 1}) {
      FastSearchState batching;
      for (std::size_t b = 0; b < cursors->size(); b += width) {
        const std::size_t count = std::min(width, cursors->size() - b);
        std::vector<Match> got(count);
        index.find_batch(std::span<const std::uint64_t>(cursors->data() + b, count), got.data(),
                         batching);
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint64_t c = (*cursors)[b + i];
          ASSERT_EQ(got[i], find_match(wide, old, ByteView(neu).subspan(c)))
              << what << " in a batch of " << width << " at cursor " << c;
        }
      }
    }
  }
  // Strides that move through the phases of a short period in other orders
  // than one by one, as the scan does when it jumps by short matches.
  for (std::size_t stride : {3, 5}) {
    FastSearchState jumping;
    for (std::size_t c = 0; c < neu.size(); c += stride) {
      ASSERT_EQ(index.find(c, jumping), find_match(wide, old, ByteView(neu).subspan(c)))
          << what << " with stride " << stride << " at cursor " << c;
    }
  }
}

TEST(DirectMatchFinder, SameResultsAsTheBisection) {
  const Bytes rnd = test::random_bytes(3000, 1);
  Bytes edited = rnd;
  for (std::size_t i = 100; i < edited.size(); i += 397) edited[i] ^= 0x5a;
  const Bytes zeros(2000, 0);
  Bytes skewed = test::random_bytes(70000, 7);
  for (std::uint8_t& b : skewed) {
    const std::uint8_t values[] = {0x00, 0x01, 0x7f, 0xfe, 0xff};
    if (b % 8 != 0) b = values[b % 5];
  }
  Bytes skewed_new = concat({Bytes(skewed.begin() + 1000, skewed.begin() + 2500), Bytes(40, 0xff),
                             Bytes(skewed.begin() + 60000, skewed.begin() + 61000)});
  for (std::size_t i = 7; i < skewed_new.size(); i += 211) skewed_new[i] ^= 0x80;
  skewed_new.insert(skewed_new.end(), {0x00, 0x00, 0xff, 0xff, 0xff});
  struct Case {
    std::string what;
    Bytes old, neu;
  } cases[] = {
      {"empty old", {}, test::to_bytes("abc")},
      {"one byte old", test::to_bytes("a"), test::to_bytes("aab")},
      {"random with edits", rnd, edited},
      {"unrelated random", rnd, test::random_bytes(2000, 2)},
      {"zeros with an insert", zeros, insert(zeros, 1000, "\1")},
      {"zeros with a smaller insert", periodic(2000, "\5"),
       insert(periodic(2000, "\5"), 700, "\1")},
      {"zeros against shorter zeros", zeros, Bytes(1500, 0)},
      {"shorter zeros against zeros", Bytes(700, 0), zeros},
      {"period 3 with an insert", periodic(2500, "abc"), insert(periodic(2500, "abc"), 1200, "x")},
      {"period 3 with a period-sized insert", periodic(2500, "abc"),
       insert(periodic(2500, "abc"), 1200, "abc")},
      {"period 31 vs period 31 shifted", periodic(3000, "0123456789abcdefghijklmnopqrstu"),
       insert(periodic(3000, "0123456789abcdefghijklmnopqrstu"), 5, "9")},
      {"runs of varying length",
       concat({Bytes(300, 7), rnd, Bytes(200, 7), Bytes(500, 8), Bytes(90, 7)}),
       concat({Bytes(250, 7), Bytes(120, 8), Bytes(400, 7), rnd, Bytes(299, 7)})},
      {"runs ending at both file ends", concat({rnd, Bytes(600, 0)}),
       concat({Bytes(100, 1), Bytes(640, 0)})},
      {"short runs below the window", periodic(3000, std::string(40, 'a') + "b"),
       periodic(2900, std::string(39, 'a') + "b")},
      {"periodic runs with breaks", insert(insert(periodic(2000, "ab"), 600, "c"), 1500, "d"),
       insert(insert(periodic(2000, "ab"), 610, "c"), 1400, "d")},
      {"identical", rnd, rnd},
      {"long repeat of a block", concat({rnd, rnd, rnd}), concat({rnd, insert(rnd, 50, "q")})},
      // Old files from 64 KiB on skip the steps that a tail's first two
      // bytes decide; few byte values make many suffixes share them, and
      // the new file ends in tails of one and two bytes at the extremes.
      {"large old, few byte values", skewed, skewed_new},
  };
  for (const auto& c : cases) {
    check_all_cursors<std::int32_t>(c.old, c.neu, c.what);
    check_all_cursors<std::int64_t>(c.old, c.neu, c.what);
  }
}

TEST(PeriodicRegions, FindsMaximalRegionsOfSmallestPeriod) {
  const Bytes data = concat({test::random_bytes(100, 3), Bytes(300, 0), periodic(400, "xyz"),
                             test::random_bytes(200, 4), periodic(100, "q")});
  // A run of 80 bytes holds no aligned window of 64 bytes and is not listed.
  const Bytes short_run =
      concat({test::random_bytes(40, 5), Bytes(80, 9), test::random_bytes(40, 6)});
  EXPECT_EQ(PeriodicRegions(short_run).size(), 0u);
  PeriodicRegions regions(data);
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0].period, 1u);
  EXPECT_EQ(regions[0].end, 400u);
  EXPECT_EQ(regions[1].period, 3u);
  EXPECT_EQ(regions[1].start, 400u);
  EXPECT_EQ(regions[1].end, 800u);
  EXPECT_EQ(regions[2].period, 1u);
  EXPECT_EQ(regions[2].end, 1100u);
  EXPECT_EQ(regions.containing(336), 0);
  EXPECT_EQ(regions.containing(337), -1);  // the window would leave the run
  EXPECT_EQ(regions.containing(500), 1);
  EXPECT_EQ(regions.containing(50), -1);
}

TEST(PeriodicRegions, PiecesOnAPoolGiveTheSerialList) {
  // Regions across, up to and from the seams between the pieces of every
  // pool size below, and a run that covers whole pieces.
  Bytes data = test::random_bytes(6 << 20, 11);
  auto put = [&](std::size_t at, std::size_t len, const std::string& unit) {
    for (std::size_t i = 0; i < len && at + i < data.size(); ++i) {
      data[at + i] = static_cast<std::uint8_t>(unit[i % unit.size()]);
    }
  };
  put(std::size_t{3} << 19, std::size_t{9} << 18, std::string(1, '\0'));
  const std::size_t pool_sizes[] = {2, 3, 7};
  for (std::size_t threads : pool_sizes) {
    const std::size_t step = (data.size() / threads + 63) / 64 * 64;
    for (std::size_t k = 1; k < threads; ++k) {
      const std::size_t seam = k * step;
      put(seam - 150, 300, "abc");         // across
      put(seam - 20000 - 200, 200, "xy");  // ends at a block
      put(seam + 4096, 500, "pqrs");       // starts at a block
    }
  }
  const PeriodicRegions serial(data);
  ASSERT_GT(serial.size(), 10u);
  for (std::size_t threads : pool_sizes) {
    ThreadPool pool(threads);
    const PeriodicRegions pieces(data, &pool);
    ASSERT_EQ(pieces.size(), serial.size()) << threads << " threads";
    for (std::size_t i = 0; i < serial.size(); ++i) {
      EXPECT_EQ(pieces[i].start, serial[i].start) << threads << " threads, region " << i;
      EXPECT_EQ(pieces[i].end, serial[i].end) << threads << " threads, region " << i;
      EXPECT_EQ(pieces[i].period, serial[i].period) << threads << " threads, region " << i;
    }
  }
}

}  // namespace
}  // namespace bzdelta
