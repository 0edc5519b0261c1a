// Searches run ahead of the scan: the predicted cursors are the scan's own,
// and the results taken from helpers are the finder's, whatever the pool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "common/thread_pool.h"
#include "diff/scan/lookahead.h"
#include "diff/scan/match_index.h"
#include "diff/scan/match_index_testing.h"
#include "diff/scan/scan_driver.h"
#include "diff/suffix_array/induced_sort.h"
#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using testing::edited_every;
using testing::periodic;

class RecordingSink : public ByteSink {
 public:
  IoResult<void> write(ByteView bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
  }
  Bytes out;
};

struct Case {
  std::string what;
  Bytes old, neu;
};

std::vector<Case> cases() {
  const Bytes rnd = testing::random_bytes(90000, 31);
  Bytes zeros_insert(70000, 0);
  zeros_insert.insert(zeros_insert.begin() + 35000, 1);
  return {
      {"random with edits", rnd, edited_every(rnd, 700, 32)},
      {"random with dense edits", rnd, edited_every(rnd, 40, 33)},
      {"unrelated", rnd, testing::random_bytes(40000, 34)},
      {"zeros with one byte inserted", Bytes(70000, 0), zeros_insert},
      {"period 7 with edits", periodic(60000, "abcdefg"),
       edited_every(periodic(60000, "abcdefg"), 900, 35)},
      {"identical", rnd, rnd},
  };
}

template <typename F>
struct Recording {
  F& finder;
  std::vector<std::uint64_t> cursors;
  std::vector<Match> results;
  Match find(std::uint64_t cursor) {
    cursors.push_back(cursor);
    results.push_back(finder.find(cursor));
    return results.back();
  }
};

TEST(TraceScan, PredictsExactlyTheCursorsOfTheScan) {
  for (const auto& c : cases()) {
    std::vector<std::int32_t> sa(c.old.size() + 1);
    ASSERT_TRUE(build_suffix_array<std::int32_t>(c.old, sa).ok());
    const FastMatchIndex<std::int32_t> index(sa, c.old, c.neu);
    FastMatchFinder<std::int32_t> finder(index);
    Recording<FastMatchFinder<std::int32_t>> scan{finder, {}, {}};
    RecordingSink sink;
    ASSERT_TRUE(scan_patch_stream(c.old, c.neu, scan, sink).ok());

    FastSearchState state;
    std::vector<std::uint64_t> traced;
    trace_scan(
        c.old, c.neu, 0, c.neu.size(), 0, [&](std::uint64_t q) { return index.find(q, state); },
        [&](std::uint64_t q) {
          traced.push_back(q);
          return true;
        });
    EXPECT_EQ(traced, scan.cursors) << c.what;
  }
}

TEST(LookaheadFinder, SameResultsWithHelpersOnAnyPool) {
  for (const std::size_t threads : {1, 2, 5}) {
    ThreadPool pool(threads);
    for (const auto& c : cases()) {
      std::vector<std::int32_t> sa(c.old.size() + 1);
      ASSERT_TRUE(build_suffix_array<std::int32_t>(c.old, sa).ok());
      const FastMatchIndex<std::int32_t> index(sa, c.old, c.neu);
      FastMatchFinder<std::int32_t> direct(index);
      Recording<FastMatchFinder<std::int32_t>> expected{direct, {}, {}};
      RecordingSink expected_sink;
      ASSERT_TRUE(scan_patch_stream(c.old, c.neu, expected, expected_sink).ok());

      LookaheadFinder<std::int32_t> ahead(index, c.old, c.neu, pool);
      Recording<LookaheadFinder<std::int32_t>> got{ahead, {}, {}};
      RecordingSink got_sink;
      ASSERT_TRUE(scan_patch_stream(c.old, c.neu, got, got_sink).ok());
      EXPECT_EQ(got.cursors, expected.cursors) << c.what << " on " << threads << " threads";
      EXPECT_TRUE(got.results == expected.results) << c.what << " on " << threads << " threads";
      EXPECT_TRUE(got_sink.out == expected_sink.out) << c.what << " on " << threads << " threads";
      const LookaheadStats st = ahead.stats();
      EXPECT_EQ(st.hits + st.misses, expected.cursors.size()) << c.what;
    }
  }
}

}  // namespace
}  // namespace bzdelta
