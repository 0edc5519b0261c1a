// The memory budget of a diff: a table of inputs against budgets too small
// to run (the message names the least one), just enough (the bounded-memory
// finder runs and its patch applies byte for byte) and ample (the exact
// patch, byte for byte); the plan's arithmetic; and the sparse finder's
// answers against the bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "diff/memory_budget.h"
#include "diff/scan/sparse_finder.h"
#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

struct Pair {
  const char* name;
  Bytes old;
  Bytes neu;
};

// The pairs of the table: the edge sizes, and the shapes a bounded diff
// meets (nothing shared, a few edits, blocks moved, runs of zeros).
std::vector<Pair> pairs() {
  std::vector<Pair> out;
  const Bytes random = test::random_bytes(3 << 20, 11);
  out.push_back({"empty new", random, {}});
  out.push_back({"empty old", {}, test::random_bytes(5000, 12)});
  out.push_back({"one byte", {0x61}, {0x61}});
  out.push_back(
      {"no similarity", test::random_bytes(1 << 20, 13), test::random_bytes(1 << 20, 14)});
  out.push_back({"near-identical", random, test::edited_scattered(random, 15, 40)});
  // Blocks of 64 KiB in another order, one dropped, one changed.
  Bytes moved;
  const std::size_t block = 64 << 10;
  const std::size_t blocks = random.size() / block;
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::size_t from = (i * 7 + 3) % blocks;
    if (from == 5) continue;
    moved.insert(moved.end(), random.begin() + static_cast<std::ptrdiff_t>(from * block),
                 random.begin() + static_cast<std::ptrdiff_t>((from + 1) * block));
    if (i == 9) moved.back() ^= 0xFF;
  }
  out.push_back({"moved blocks", random, moved});
  Bytes zeros_new(3 << 20, 0);
  zeros_new[1 << 20] = 1;
  zeros_new[2 << 20] = 2;
  out.push_back({"zeros", Bytes(2 << 20, 0), zeros_new});
  return out;
}

Bytes applied(ByteView old, ByteView patch) {
  auto rebuilt = patch_bytes(old, patch);
  EXPECT_TRUE(rebuilt.ok()) << rebuilt.error().display();
  return rebuilt.ok() ? *rebuilt : Bytes{};
}

TEST(BoundedDiff, BudgetsAgainstInputs) {
  for (const Pair& p : pairs()) {
    SCOPED_TRACE(p.name);
    const std::uint64_t minimum = bounded_diff_minimum(p.old.size(), 0);
    const std::uint64_t exact = exact_diff_memory(p.old.size(), p.neu.size());
    ASSERT_LT(minimum, exact);
    auto unbounded = diff_bytes(p.old, p.neu);
    ASSERT_TRUE(unbounded.ok());

    // Too small: a clear error with the least budget, in bytes.
    DiffOptions options;
    options.memory_limit = minimum - 1;
    auto refused = diff_bytes(p.old, p.neu, options);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().display().find("needs at least " + std::to_string(minimum)),
              std::string::npos)
        << refused.error().display();

    // Just enough, and a little more: the bounded finder runs, on any
    // thread count with the same bytes, and the patch applies.
    for (const std::uint64_t limit : {minimum, minimum + (8 << 20)}) {
      bool bounded = false;
      options.memory_limit = limit;
      options.bounded = &bounded;
      options.threads = 0;
      auto patch = diff_bytes(p.old, p.neu, options);
      ASSERT_TRUE(patch.ok()) << patch.error().display();
      EXPECT_TRUE(bounded);
      EXPECT_EQ(applied(p.old, *patch), p.neu);
      options.threads = 1;
      auto serial = diff_bytes(p.old, p.neu, options);
      ASSERT_TRUE(serial.ok());
      EXPECT_EQ(*serial, *patch);
      // Sizes are reported, not asserted: the finder may miss short matches.
      std::printf("%-15s budget %9llu: bounded %8zu bytes, exact %8zu\n", p.name,
                  static_cast<unsigned long long>(limit), patch->size(), unbounded->size());
    }

    // Ample: the exact diff, byte for byte.
    bool bounded = true;
    options.memory_limit = exact;
    options.bounded = &bounded;
    auto ample = diff_bytes(p.old, p.neu, options);
    ASSERT_TRUE(ample.ok());
    EXPECT_FALSE(bounded);
    EXPECT_EQ(*ample, *unbounded);
  }
}

// diff_files maps its inputs under a budget and writes what diff_bytes
// gives for the same bytes and budget, with and without the trailer; the
// patch applies through patch_files within the budget too.
TEST(BoundedDiff, FilesAreMappedAndGiveTheBytesOfDiffBytes) {
  const Pair p = pairs()[5];  // moved blocks
  test::TempDir dir;
  const std::string old_path = dir.path() + "/old", new_path = dir.path() + "/new";
  const std::string patch_path = dir.path() + "/patch", out_path = dir.path() + "/out";
  test::write_file(old_path, p.old);
  test::write_file(new_path, p.neu);
  for (const bool checksum : {false, true}) {
    for (const bool parallel : {false, true}) {
      SCOPED_TRACE(std::string(checksum ? "checksum" : "bare") + (parallel ? " parallel" : ""));
      DiffOptions options;
      options.checksum = checksum;
      options.parallel_compression = parallel;
      options.memory_limit = bounded_diff_minimum(p.old.size(), 0) + (32 << 20);
      bool bounded = false;
      options.bounded = &bounded;
      ASSERT_TRUE(diff_files(old_path, new_path, patch_path, options).ok());
      EXPECT_TRUE(bounded);
      auto in_memory = diff_bytes(p.old, p.neu, options);
      ASSERT_TRUE(in_memory.ok());
      EXPECT_EQ(test::read_file(patch_path), *in_memory);
      // The bounded finder has no levels.
      DiffOptions best = options;
      best.level = 9;
      auto best_bytes = diff_bytes(p.old, p.neu, best);
      ASSERT_TRUE(best_bytes.ok());
      EXPECT_EQ(*best_bytes, *in_memory);
      // A budget too small for the parallel reader and one with room for
      // it, through the file and the in-memory calls alike.
      for (const std::uint64_t budget : {std::uint64_t{16} << 20, std::uint64_t{512} << 20}) {
        SCOPED_TRACE(budget);
        PatchOptions patching;
        patching.memory_limit = budget;
        ASSERT_TRUE(patch_files(old_path, out_path, patch_path, patching).ok());
        EXPECT_EQ(test::read_file(out_path), p.neu);
        auto rebuilt = patch_bytes(p.old, *in_memory, patching);
        ASSERT_TRUE(rebuilt.ok());
        EXPECT_EQ(*rebuilt, p.neu);
        auto verified = verify_bytes(p.old, *in_memory, patching);
        ASSERT_TRUE(verified.ok());
        EXPECT_EQ(verified->new_size, p.neu.size());
        auto verified_file = verify_files(old_path, patch_path, patching);
        ASSERT_TRUE(verified_file.ok());
        EXPECT_EQ(verified_file->new_size, p.neu.size());
      }
    }
  }
}

// Without a budget, only a pair whose exact diff would not fit in the
// machine's physical memory gets one, and always the same one.
TEST(BoundedDiff, TheFallbackBudgetDependsOnTheSizesAndThePhysicalMemoryAlone) {
  const std::uint64_t gib = std::uint64_t{1} << 30;
  const std::uint64_t need = exact_diff_memory(2 * gib, 2 * gib);
  EXPECT_EQ(effective_memory_limit(0, 2 * gib, 2 * gib, need), 0u);
  EXPECT_EQ(effective_memory_limit(0, 2 * gib, 2 * gib, need - 1), kFallbackMemoryLimit);
  EXPECT_EQ(effective_memory_limit(0, 2 * gib, 2 * gib, 0), 0u);             // not known: none
  EXPECT_EQ(effective_memory_limit(5 * gib, 2 * gib, 2 * gib, 1), 5 * gib);  // a budget given
}

TEST(BoundedDiff, PlanStaysWithinTheBudget) {
  for (const std::uint64_t old_size : {std::uint64_t{0}, std::uint64_t{15}, std::uint64_t{1} << 20,
                                       std::uint64_t{5} << 30, std::uint64_t{40} << 30}) {
    SCOPED_TRACE(old_size);
    const std::uint64_t held = 3 << 20;
    const std::uint64_t minimum = bounded_diff_minimum(old_size, held);
    EXPECT_EQ(plan_bounded_diff(old_size, held, minimum - 1).stride, 0u);
    std::uint64_t last_stride = ~std::uint64_t{0};
    for (const std::uint64_t budget : {minimum, minimum + (1 << 20), 2 * minimum, 64 * minimum}) {
      const BoundedPlan plan = plan_bounded_diff(old_size, held, budget);
      ASSERT_GT(plan.stride, 0u);
      EXPECT_LE(plan.stride, std::max(kBoundedMaxStride, old_size / kBoundedMaxEntries + 1));
      EXPECT_LE(SparseIndex::entries(old_size, plan.stride), kBoundedMaxEntries);
      EXPECT_LE(plan.stride, last_stride);  // more memory, a denser index
      last_stride = plan.stride;
      EXPECT_GE(plan.slots, 2 * SparseIndex::entries(old_size, plan.stride) + 1);
      EXPECT_LE(kBoundedBaseline + held + plan.compressor + SparseIndex::kSlotBytes * plan.slots,
                budget);
      EXPECT_GE(plan.compressor, kBoundedMinCompressor);
    }
  }
}

// Every answer is a true match; a match at least stride + window - 1 long
// is found at its start, at full length or in a piece of at least half an
// extension step.
TEST(SparseMatchFinder, AnswersAreMatchesAndLongOnesAreFound) {
  const Bytes old = test::random_bytes(1 << 20, 21);
  Bytes neu = test::random_bytes(300, 22);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> planted;  // new start, old start
  test::Rng rng{23};
  for (int i = 0; i < 40; ++i) {
    const std::uint64_t len = 60 + rng.below(3000);
    const std::uint64_t from = rng.below(old.size() - len);
    planted.push_back({neu.size(), from});
    neu.insert(neu.end(), old.begin() + static_cast<std::ptrdiff_t>(from),
               old.begin() + static_cast<std::ptrdiff_t>(from + len));
    const Bytes gap = test::random_bytes(1 + rng.below(200), rng.next() | 1);
    neu.insert(neu.end(), gap.begin(), gap.end());
  }
  for (const std::uint64_t stride : {8, 40}) {
    SCOPED_TRACE(stride);
    auto index = SparseIndex::build(old, stride, 0);
    ASSERT_TRUE(index.ok());
    SparseMatchFinder finder(*index, old, neu);
    std::size_t next_planted = 0;
    std::size_t found = 0;
    for (std::uint64_t cursor = 0; cursor < neu.size(); ++cursor) {
      const Match m = finder.find(cursor);
      ASSERT_LE(m.pos + m.len, old.size());
      ASSERT_LE(cursor + m.len, neu.size());
      ASSERT_TRUE(std::equal(old.begin() + static_cast<std::ptrdiff_t>(m.pos),
                             old.begin() + static_cast<std::ptrdiff_t>(m.pos + m.len),
                             neu.begin() + static_cast<std::ptrdiff_t>(cursor)))
          << "at " << cursor;
      if (next_planted < planted.size() && planted[next_planted].first == cursor) {
        if (m.len >= stride + SparseIndex::kWindow - 1) ++found;
        ++next_planted;
      }
    }
    // Random gaps end every planted block within a few bytes, and every
    // one is longer than stride + window, so all are found.
    EXPECT_EQ(found, planted.size());
  }
}

}  // namespace
}  // namespace bzdelta
