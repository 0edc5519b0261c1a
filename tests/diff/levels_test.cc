// The levels above 1: every level's patch applies byte for byte; the fast
// and the literal pipeline write the same stream at every level, as do all
// thread counts; the first setting a level tries is the default scan.
#include <bzdelta/bzdelta.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "diff/pipeline.h"
#include "diff/reference/bisection.h"
#include "diff/reference/doubling_sort.h"
#include "diff/scan/effort_scan.h"
#include "diff/scan/scan_driver.h"
#include "support/generators.h"
#include "support/patch_stream.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

// One input pair. The name goes into the failure messages, since each test loops over all pairs in
// a single body.
struct Pair {
  std::string what;
  Bytes old, neu;
};

// Fixed seeds, 31 to 37, feed the generators, so a failure under a given name can be reproduced.
// Keep the seeds distinct: the pair without similarity relies on 31 and 35 giving unrelated data.
std::vector<Pair> pairs() {
  const Bytes rnd = test::random_bytes(40000, 31);
  const Bytes binary = test::binary_like(60000, 32, 0);
  // A build's old and new code: moved blocks, then small changes every few
  // dozen bytes, as relocated addresses give.
  const Bytes rebuilt = test::edited_every(test::edited_with_moves(binary, 33, 30), 40, 34);
  return {
      {"empty both", {}, {}},
      {"empty old", {}, rnd},
      {"empty new", rnd, {}},
      {"one byte, same", test::to_bytes("a"), test::to_bytes("a")},
      {"one byte, other", test::to_bytes("a"), test::to_bytes("b")},
      {"no similarity", rnd, test::random_bytes(30000, 35)},
      {"near-identical", rnd, test::edited_scattered(rnd, 36, 5)},
      {"identical", binary, binary},
      {"binary rebuilt", binary, rebuilt},
      {"period 5 with edits", test::periodic(30000, "abcde"),
       test::edited_scattered(test::periodic(30000, "abcde"), 37, 40)},
  };
}

TEST(Levels, EveryLevelAppliesAndBothPipelinesAgree) {
  for (const Pair& p : pairs()) {
    for (unsigned level = 2; level <= 9; ++level) {
      const std::string what = p.what + ", level " + std::to_string(level);
      // Fresh sinks for each level, so a comparison covers the output of one level only.
      test::CaptureSink fast, literal;
      ASSERT_TRUE(write_patch_stream(p.old, p.neu, fast, nullptr, DiffPipeline::kFast, level).ok())
          << what;
      ASSERT_TRUE(
          write_patch_stream(p.old, p.neu, literal, nullptr, DiffPipeline::kLiteral, level).ok())
          << what;
      // Compared inside EXPECT_TRUE, so a mismatch prints the pair and level instead of two long
      // byte arrays.
      EXPECT_TRUE(fast.bytes == literal.bytes) << what;
      // Applying the fast stream alone is enough, as the comparison above ties the literal one to
      // the same bytes.
      const auto rebuilt = test::apply_patch_stream_for_test(p.old, fast.bytes);
      ASSERT_TRUE(rebuilt.has_value()) << what;
      EXPECT_TRUE(*rebuilt == p.neu) << what;
    }
  }
}

TEST(Levels, PatchFilesAreTheSameOnEveryThreadCountAndApply) {
  for (const Pair& p : pairs()) {
    DiffOptions options;
    options.level = 9;
    options.threads = 1;
    auto serial = diff_bytes(p.old, p.neu, options);
    // The options object is reused: level 9 stays in force, while the thread count and the
    // checksum change together.
    options.threads = 0;
    options.checksum = true;
    auto checked = diff_bytes(p.old, p.neu, options);
    ASSERT_TRUE(serial.ok() && checked.ok()) << p.what;
    // The same stream, then the trailer.
    ASSERT_EQ(checked->size(), serial->size() + 104) << p.what;
    // This form of std::equal takes its length from serial and does not check the end of checked.
    // The size assertion must come first; it also means that exactly the last 104 bytes stay out
    // of the comparison.
    EXPECT_TRUE(std::equal(serial->begin(), serial->end(), checked->begin())) << p.what;
    // Both forms must apply, with the trailer and without it.
    for (const Bytes* patch : {&*serial, &*checked}) {
      auto rebuilt = patch_bytes(p.old, *patch);
      ASSERT_TRUE(rebuilt.ok()) << p.what;
      EXPECT_TRUE(*rebuilt == p.neu) << p.what;
    }
  }
}

TEST(Levels, TheFirstSettingTriedIsTheDefaultScan) {
  for (const Pair& p : pairs()) {
    // One entry more than old has bytes, so an empty old still gives arrays of one element.
    std::vector<std::int64_t> sa(p.old.size() + 1), group(p.old.size() + 1);
    sort_suffixes(p.old, sa, group);
    // Both scans below share this finder and its sorted array, so a difference between their
    // streams comes from the scan arguments, not from another sort.
    SuffixArrayMatchFinder finder(sa, p.old, p.neu);
    test::CaptureSink plain, effort;
    ASSERT_TRUE(scan_patch_stream(p.old, p.neu, finder, plain).ok());
    ASSERT_TRUE(scan_patch_stream(p.old, p.neu, finder, effort, nullptr, SIZE_MAX,
                                  ScanLoops::kBytewise, level_candidates(9)[0])
                    .ok());
    EXPECT_TRUE(plain.bytes == effort.bytes) << p.what;
  }
}

}  // namespace
}  // namespace bzdelta
