// Searches run ahead of the scan: the predicted cursors are the scan's own,
// and the results taken from helpers are the finder's, whatever the pool.
#include "diff/scan/lookahead.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "common/byte_stream.h"
#include "common/thread_pool.h"
#include "diff/diff.h"
#include "diff/scan/match_index.h"
#include "diff/scan/scan_driver.h"
#include "diff/suffix_array/induced_sort.h"
#include "support/generators.h"
#include "support/patch_stream.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::edited_every;
using test::periodic;

struct Case {
  std::string what;
  Bytes old, neu;
};

std::vector<Case> cases() {
  const Bytes rnd = test::random_bytes(90000, 31);
  Bytes zeros_insert(70000, 0);
  zeros_insert.insert(zeros_insert.begin() + 35000, 1);
  return {
      {"random with edits", rnd, edited_every(rnd, 700, 32)},
      {"random with dense edits", rnd, edited_every(rnd, 40, 33)},
      {"unrelated", rnd, test::random_bytes(40000, 34)},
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
    DirectMatchFinder<std::int32_t> finder(index);
    Recording<DirectMatchFinder<std::int32_t>> scan{finder, {}, {}};
    test::CaptureSink sink;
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

TEST(LookaheadMatchFinder, SameResultsWithHelpersOnAnyPool) {
  for (const std::size_t threads : {1, 2, 5}) {
    ThreadPool pool(threads);
    for (const auto& c : cases()) {
      std::vector<std::int32_t> sa(c.old.size() + 1);
      ASSERT_TRUE(build_suffix_array<std::int32_t>(c.old, sa).ok());
      const FastMatchIndex<std::int32_t> index(sa, c.old, c.neu);
      DirectMatchFinder<std::int32_t> direct(index);
      Recording<DirectMatchFinder<std::int32_t>> expected{direct, {}, {}};
      test::CaptureSink expected_sink;
      ASSERT_TRUE(scan_patch_stream(c.old, c.neu, expected, expected_sink).ok());

      LookaheadMatchFinder<std::int32_t> ahead(index, c.old, c.neu, pool);
      Recording<LookaheadMatchFinder<std::int32_t>> got{ahead, {}, {}};
      test::CaptureSink got_sink;
      ASSERT_TRUE(scan_patch_stream(c.old, c.neu, got, got_sink).ok());
      EXPECT_EQ(got.cursors, expected.cursors) << c.what << " on " << threads << " threads";
      EXPECT_TRUE(got.results == expected.results) << c.what << " on " << threads << " threads";
      EXPECT_TRUE(got_sink.bytes == expected_sink.bytes)
          << c.what << " on " << threads << " threads";
      const LookaheadStats st = ahead.stats();
      EXPECT_EQ(st.hits + st.misses, expected.cursors.size()) << c.what;
    }
  }
}

// Helpers that cannot all be queued: the constructor throws once those
// already queued have stopped, so none of them outlives the index.
TEST(LookaheadMatchFinder, HelpersThatCannotAllBeQueuedAreStoppedBeforeTheConstructorThrows) {
  const Bytes old = test::random_bytes(50000, 5);
  Bytes neu = old;
  neu.insert(neu.end(), old.begin(), old.end());
  for (std::size_t queued : {0, 1, 3}) {
    SCOPED_TRACE(std::to_string(queued) + " helpers queued");
    ThreadPool pool(5);
    std::vector<std::int32_t> sa(old.size() + 1);
    ASSERT_TRUE(build_suffix_array<std::int32_t>(old, sa).ok());
    {
      const FastMatchIndex<std::int32_t> index(sa, old, neu);
      pool.fail_submits_after(queued);
      EXPECT_THROW(LookaheadMatchFinder<std::int32_t>(index, old, neu, pool, 4), std::bad_alloc);
    }
    // A helper still running would requeue itself, and that submit fails
    // on a pool thread. One still queued runs here, after the index is
    // gone, and must end without touching it.
    while (pool.run_one()) {
    }
  }
}

// The same through a whole diff on the shared pool, wherever the first
// job that cannot be queued falls (the index's pieces or the helpers).
TEST(LookaheadMatchFinder, DiffWhoseJobsCannotBeQueuedFailsWithOutOfMemory) {
  ThreadPool& pool = ThreadPool::shared();
  if (pool.size() < 2) GTEST_SKIP() << "the shared pool has no threads to queue work for";
  const Bytes old = test::random_bytes(200000, 6);
  Bytes neu = old;
  for (std::size_t i = 0; i < neu.size(); i += 1000) neu[i] ^= 1;
  const DiffOptions options;
  for (std::size_t queued : {0, 1, 2, 4}) {
    SCOPED_TRACE(std::to_string(queued) + " jobs queued");
    pool.fail_submits_after(queued);
    const IoResult<Bytes> r = diff_bytes(old, neu, options, DiffPipeline::kFast);
    pool.fail_submits_after(SIZE_MAX);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "out of memory");
  }
  EXPECT_TRUE(diff_bytes(old, neu, options, DiffPipeline::kFast).ok());
}

}  // namespace
}  // namespace bzdelta
