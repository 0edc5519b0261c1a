// The in-memory forms of the operations (diff_bytes, patch_bytes) against
// the file forms, and the progress reports of all four, through the public
// header.
#include <bzdelta/bzdelta.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/progress.h"  // ProgressMeter::kReportStep
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::random_bytes;
using test::read_file;
using test::TempDir;
using test::to_bytes;
using test::write_file;

// `old` with a changed byte every 4099 bytes and 64 KiB of new bytes in the
// middle: copies, diff bytes and extra bytes.
Bytes derived(const Bytes& old, std::uint64_t seed) {
  Bytes b(old.begin(), old.begin() + static_cast<std::ptrdiff_t>(old.size() / 2));
  const Bytes fresh = random_bytes(old.empty() ? 0 : 64 * 1024, seed);
  b.insert(b.end(), fresh.begin(), fresh.end());
  b.insert(b.end(), old.begin() + static_cast<std::ptrdiff_t>(old.size() / 2), old.end());
  for (std::size_t i = 7; i < b.size(); i += 4099) b[i] ^= 0x5a;
  return b;
}

struct Pair {
  const char* name;
  Bytes old;
  Bytes neu;
};

std::vector<Pair> pairs() {
  const Bytes big = random_bytes(3 << 20, 11);
  return {
      {"both empty", {}, {}},
      {"empty new file", to_bytes("some old bytes"), {}},
      {"empty old file", {}, to_bytes("all of it is new")},
      {"small text", to_bytes("hello world"), to_bytes("hello, world!")},
      {"3 MiB with edits", big, derived(big, 12)},
  };
}

TEST(MemoryForms, DiffBytesWritesWhatDiffFilesWritesAndPatchBytesUndoesIt) {
  TempDir dir;
  for (const Pair& p : pairs()) {
    SCOPED_TRACE(p.name);
    write_file(dir.file("old"), p.old);
    write_file(dir.file("new"), p.neu);
    ASSERT_TRUE(diff_files(dir.file("old"), dir.file("new"), dir.file("patch")).ok());

    auto patch = diff_bytes(p.old, p.neu);
    ASSERT_TRUE(patch.ok()) << patch.error().display();
    EXPECT_EQ(*patch, read_file(dir.file("patch")));

    auto rebuilt = patch_bytes(p.old, *patch);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
    EXPECT_EQ(*rebuilt, p.neu);
  }
}

TEST(MemoryForms, PatchBytesFailsAsPatchFilesDoes) {
  const Bytes old = to_bytes("the old bytes, the old bytes, the old bytes");
  auto valid = diff_bytes(old, to_bytes("the new bytes, the old bytes, the new bytes"));
  ASSERT_TRUE(valid.ok());
  Bytes cut(valid->begin(), valid->end() - 5);
  Bytes flipped = *valid;
  flipped[flipped.size() / 2] ^= 0x10;
  Bytes trailing = *valid;
  trailing.push_back('x');

  TempDir dir;
  write_file(dir.file("old"), old);
  const std::vector<std::tuple<const char*, Bytes>> cases = {
      {"empty patch", {}},        {"not bzip2 at all", to_bytes("plain text")}, {"cut short", cut},
      {"a flipped bit", flipped}, {"a byte after the stream", trailing},
  };
  for (const auto& [name, patch] : cases) {
    SCOPED_TRACE(name);
    write_file(dir.file("patch"), patch);
    auto from_file = patch_files(dir.file("old"), dir.file("new"), dir.file("patch"));
    auto from_memory = patch_bytes(old, patch);
    ASSERT_EQ(from_memory.ok(), from_file.ok());
    if (from_file.ok()) {
      EXPECT_EQ(*from_memory, read_file(dir.file("new")));
    } else {
      EXPECT_EQ(from_memory.error().display(), from_file.error().display());
    }
  }
}

// Every report of one run, in order.
struct Report {
  ProgressPhase phase;
  std::uint64_t done;
  std::uint64_t total;
};

// Checks the reports of one phase: they begin at 0, never go back, stay
// within the total, end at it, and come at most once per step (plus the
// first and the last).
void expect_phase(const std::vector<Report>& reports, ProgressPhase phase, std::uint64_t total) {
  std::vector<Report> mine;
  for (const Report& r : reports) {
    if (r.phase == phase) mine.push_back(r);
  }
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine.front().done, 0u);
  EXPECT_EQ(mine.back().done, total);
  for (std::size_t i = 0; i < mine.size(); ++i) {
    EXPECT_EQ(mine[i].total, total);
    EXPECT_LE(mine[i].done, total);
    if (i > 0) {
      EXPECT_GT(mine[i].done, mine[i - 1].done);
    }
  }
  EXPECT_LE(mine.size(), total / ProgressMeter::kReportStep + 2);
}

TEST(Progress, DiffReportsTheSortThenTheScanOverTheNewFile) {
  const Bytes old = random_bytes(3 << 20, 21);
  // A new file that barely differs is indexed without the sort; the
  // indexing is reported in hundredths either way.
  Bytes barely = old;
  barely[1 << 20] ^= 1;
  // And one whose fresh end makes the sort-free scan give up late: the sort
  // goes on from the share already reported.
  Bytes fresh_end = old;
  const Bytes fresh = random_bytes(200 << 10, 23);
  fresh_end.insert(fresh_end.end(), fresh.begin(), fresh.end());
  for (const Bytes& neu : {derived(old, 22), barely, fresh_end}) {
    TempDir dir;
    write_file(dir.file("old"), old);
    write_file(dir.file("new"), neu);

    for (bool in_memory : {false, true}) {
      SCOPED_TRACE(in_memory ? "diff_bytes" : "diff_files");
      std::vector<Report> reports;
      DiffOptions options;
      options.progress = [&](ProgressPhase phase, std::uint64_t done, std::uint64_t total) {
        reports.push_back({phase, done, total});
      };
      if (in_memory) {
        ASSERT_TRUE(diff_bytes(old, neu, options).ok());
      } else {
        ASSERT_TRUE(diff_files(dir.file("old"), dir.file("new"), dir.file("patch"), options).ok());
      }
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.front().phase, ProgressPhase::kSorting);
      EXPECT_EQ(reports.back().phase, ProgressPhase::kScanning);
      expect_phase(reports, ProgressPhase::kScanning, neu.size());
      // Several reports in between: the scan is reported as it goes.
      EXPECT_GE(reports.size(), 4u);
      // The indexing goes from 0 to 100 without a step back, with steps
      // between them.
      std::vector<std::uint64_t> indexing;
      for (const Report& r : reports) {
        if (r.phase == ProgressPhase::kSorting) {
          EXPECT_EQ(r.total, 100u);
          if (!indexing.empty()) {
            EXPECT_GT(r.done, indexing.back());
          }
          indexing.push_back(r.done);
        }
      }
      ASSERT_GE(indexing.size(), 3u);
      EXPECT_EQ(indexing.front(), 0u);
      EXPECT_EQ(indexing.back(), 100u);
    }
  }
}

// A patch reports the new file's bytes as they are rebuilt: of the size its
// trailer gives, or, without one, of a total of 0 until the last report
// tells the size. Every path: in memory, and through files serially, in
// parallel and streamed.
TEST(Progress, PatchReportsTheNewBytesRebuilt) {
  // Fresh bytes that compress well make a new file of several report
  // steps from a patch smaller than one, so that the count is not the
  // patch's.
  const Bytes old = random_bytes(256 << 10, 31);
  Bytes neu = old;
  for (std::size_t i = 0; i < (std::size_t{3} << 20); ++i)
    neu.push_back(static_cast<std::uint8_t>(i % 7));
  for (int i = 0; i < 4; ++i) neu.insert(neu.end(), old.begin(), old.end());
  DiffOptions with_trailer;
  with_trailer.checksum = true;
  for (bool trailer : {true, false}) {
    auto patch = diff_bytes(old, neu, trailer ? with_trailer : DiffOptions{});
    ASSERT_TRUE(patch.ok());
    TempDir dir;
    write_file(dir.file("old"), old);
    write_file(dir.file("patch"), *patch);
    const struct {
      const char* name;
      bool in_memory, parallel, atomic;
    } paths[] = {
        {"patch_bytes", true, false, false},
        {"patch_files serial", false, false, false},
        {"patch_files parallel", false, true, false},
        {"patch_files atomic", false, true, true},
        {"patch_files atomic serial", false, false, true},
    };
    for (const auto& path : paths) {
      SCOPED_TRACE(std::string(path.name) + (trailer ? ", trailer" : ", bare"));
      std::vector<Report> reports;
      PatchOptions options;
      options.parallel_decoding = path.parallel;
      options.atomic = path.atomic;
      options.progress = [&](ProgressPhase phase, std::uint64_t done, std::uint64_t total) {
        reports.push_back({phase, done, total});
      };
      if (path.in_memory) {
        auto rebuilt = patch_bytes(old, *patch, options);
        ASSERT_TRUE(rebuilt.ok());
        EXPECT_EQ(*rebuilt, neu);
      } else {
        ASSERT_TRUE(patch_files(dir.file("old"), dir.file("new"), dir.file("patch"), options).ok());
        EXPECT_EQ(read_file(dir.file("new")), neu);
      }
      if (trailer) {
        expect_phase(reports, ProgressPhase::kApplying, neu.size());
      } else {
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.front().done, 0u);
        EXPECT_EQ(reports.back().done, neu.size());
        EXPECT_EQ(reports.back().total, neu.size());
        for (std::size_t i = 0; i + 1 < reports.size(); ++i) {
          EXPECT_EQ(reports[i].phase, ProgressPhase::kApplying);
          EXPECT_EQ(reports[i].total, 0u);
          if (i > 0) {
            EXPECT_GT(reports[i].done, reports[i - 1].done);
          }
        }
      }
      // Reports in between: the new bytes are counted as they come.
      EXPECT_GE(reports.size(), 4u);
      EXPECT_LT(patch->size(), ProgressMeter::kReportStep);
    }
  }
}

}  // namespace
}  // namespace bzdelta
