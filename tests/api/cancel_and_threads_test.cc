// The options that shape a call: a cancellation token, honoured before the
// start and in each phase, and the thread count, which never changes the
// bytes and reaches the jobs the call hands to the pool.
#include <bzdelta/bzdelta.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "common/call_context.h"
#include "common/thread_pool.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::random_bytes;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs diffs and patches through files and in memory, and compares the bytes, errors and directory
// contents they leave with a reference patch or with the state before the call. The listing is
// sorted because readdir gives no fixed order, so two listings taken around a call differ only if
// a name appeared or vanished. One large input pair is shared by the thread-count test and the
// mid-call cancel test. Both cancel tests put known text at the output path first and expect to
// read it back.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// An old file of repeated random words (so the scan finds matches and stays
// quick) past the size where the sort goes parallel, and a new file with
// edits and an insertion.
struct Pair {
  Bytes old, neu;
};
// Built on the first call and kept for the rest of the process; callers share it by const
// reference, so no test can alter it for another.
const Pair& large_pair() {
  static const Pair pair = [] {
    Pair p;
    std::vector<Bytes> words;
    // Lengths cycle from 16 to 63 bytes: i = 47 gives 63, i = 48 gives 16 again.
    for (int i = 0; i < 4096; ++i) words.push_back(random_bytes(16 + i % 48, 100 + i));
    std::uint32_t seed = 1;
    while (p.old.size() < (std::size_t{9} << 20)) {
      // Unsigned arithmetic wraps, so this is well defined. With 4096 words the index is the low
      // 12 bits of seed: the first pass picks word 3750, and all 4096 words come up once before
      // the order repeats.
      seed = seed * 1103515245u + 12345u;
      const Bytes& w = words[seed % words.size()];
      p.old.insert(p.old.end(), w.begin(), w.end());
    }
    // The new file is old's first 5 MiB, 256 KiB of fresh bytes, then old from 4 MiB on, so the
    // fifth MiB of old appears twice.
    p.neu.assign(p.old.begin(), p.old.begin() + (5 << 20));
    const Bytes fresh = random_bytes(1 << 18, 7);
    p.neu.insert(p.neu.end(), fresh.begin(), fresh.end());
    p.neu.insert(p.neu.end(), p.old.begin() + (4 << 20), p.old.end());
    for (std::size_t i = 0; i < p.neu.size(); i += 65521) p.neu[i] ^= 0x31;
    return p;
  }();
  return pair;
}

TEST(Threads, ThePatchIsTheSameForEveryCount) {
  const Pair& pair = large_pair();
  // libbz2's serial compressor, block after block: what every parallel
  // writer must match.
  DiffOptions serial;
  serial.parallel_compression = false;
  auto reference = diff_bytes(pair.old, pair.neu, serial);
  ASSERT_TRUE(reference.ok());
  TempDir dir;
  write_file(dir.file("old"), pair.old);
  write_file(dir.file("new"), pair.neu);
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    DiffOptions options;
    options.threads = threads;
    ASSERT_TRUE(diff_files(dir.file("old"), dir.file("new"), dir.file("patch"), options).ok());
    EXPECT_EQ(read_file(dir.file("patch")), *reference);
    auto in_memory = diff_bytes(pair.old, pair.neu, options);
    ASSERT_TRUE(in_memory.ok());
    EXPECT_EQ(*in_memory, *reference);
    // Applies the reference rather than the patch just made, so a rebuild failure points at
    // patching alone.
    PatchOptions apply;
    apply.threads = threads;
    auto rebuilt = patch_bytes(pair.old, *reference, apply);
    ASSERT_TRUE(rebuilt.ok());
    EXPECT_EQ(*rebuilt, pair.neu);
  }
}

TEST(Threads, TheCountReachesTheJobsOfTheCall) {
  ThreadPool pool(4);
  struct Case {
    std::size_t threads;
    std::size_t size;  // what the pool reports inside the call
  };
  // A count of 0 leaves the pool at its own 4, and 64 is capped at 4; only 1 and 3 lower it.
  for (const Case c : {Case{0, 4}, Case{1, 1}, Case{3, 3}, Case{64, 4}}) {
    SCOPED_TRACE(c.threads);
    CallScope call(CallContext{c.threads, nullptr});
    EXPECT_EQ(pool.size(), c.size);
    // 99 matches no expected value, so a job that never ran fails the checks.
    std::atomic<std::size_t> seen_threads{99}, seen_size{99};
    {
      // The group must end before the loads below: the job writes to these locals by reference,
      // and the test relies on the group's destructor to wait for it.
      TaskGroup group(pool);
      group.run([&] {
        seen_threads = current_call().threads;
        seen_size = pool.size();
      });
    }
    EXPECT_EQ(seen_threads.load(), c.threads);
    EXPECT_EQ(seen_size.load(), c.size);
  }
  EXPECT_EQ(current_call().threads, 0u);
  EXPECT_EQ(pool.size(), 4u);
}

TEST(Cancel, ATokenCancelledBeforeTheCallTouchesNothing) {
  const Bytes old = random_bytes(64 << 10, 1), neu = random_bytes(64 << 10, 2);
  TempDir dir;
  write_file(dir.file("old"), old);
  write_file(dir.file("new"), neu);
  write_file(dir.file("output"), std::string("before"));
  // Made without the token, so patch_files and patch_bytes get a valid patch and have only the
  // cancel to fail on.
  auto patch = diff_bytes(old, neu);
  ASSERT_TRUE(patch.ok());
  write_file(dir.file("patch"), *patch);
  CancelToken token;
  token.cancel();
  DiffOptions diff_options;
  diff_options.cancel = &token;
  PatchOptions patch_options;
  patch_options.cancel = &token;
  // Must come before the cases array, whose initializer makes the calls.
  const std::vector<std::string> before = names_in(dir.path());

  struct Case {
    const char* name;
    IoError error;
  };
  const Case cases[] = {
      {"diff_files",
       diff_files(dir.file("old"), dir.file("new"), dir.file("output"), diff_options).error()},
      {"diff_files to a new name",
       diff_files(dir.file("old"), dir.file("new"), dir.file("absent"), diff_options).error()},
      {"patch_files",
       patch_files(dir.file("old"), dir.file("output"), dir.file("patch"), patch_options).error()},
      {"diff_bytes", diff_bytes(old, neu, diff_options).error()},
      {"patch_bytes", patch_bytes(old, *patch, patch_options).error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.kind(), IoErrorKind::kCancelled);
    EXPECT_EQ(c.error.display(), "The operation was aborted");
  }
  EXPECT_EQ(names_in(dir.path()), before);
  EXPECT_EQ(read_file(dir.file("output")), test::to_bytes("before"));
}

TEST(Cancel, ACancelInEachPhaseStopsTheCallAndLeavesTheOutput) {
  const Pair& pair = large_pair();
  TempDir dir;
  write_file(dir.file("old"), pair.old);
  write_file(dir.file("new"), pair.neu);
  // With the trailer, whose new size is the total the patch reports.
  DiffOptions checked;
  checked.checksum = true;
  auto patch = diff_bytes(pair.old, pair.neu, checked);
  ASSERT_TRUE(patch.ok());
  write_file(dir.file("patch"), *patch);

  for (ProgressPhase phase :
       {ProgressPhase::kSorting, ProgressPhase::kScanning, ProgressPhase::kApplying}) {
    for (bool in_memory : {false, true}) {
      SCOPED_TRACE(static_cast<int>(phase) * 2 + in_memory);
      write_file(dir.file("output"), std::string("before"));
      const std::vector<std::string> before = names_in(dir.path());
      CancelToken token;
      // Cancelled at the phase's first report that has work left after it.
      std::vector<ProgressPhase> seen;
      ProgressCallback progress = [&](ProgressPhase p, std::uint64_t done, std::uint64_t total) {
        seen.push_back(p);
        // A patch without a trailer reports a total of 0 until its last report, so done < total
        // would never hold there and the token would stay uncancelled.
        if (p == phase && done < total) token.cancel();
      };
      IoResult<void> result;
      if (phase == ProgressPhase::kApplying) {
        // Atomic is not set here, unlike for the diff below, yet the output is still expected to
        // keep its content.
        PatchOptions options;
        options.cancel = &token;
        options.progress = progress;
        if (in_memory) {
          auto rebuilt = patch_bytes(pair.old, *patch, options);
          // Only the error is carried over; a call that succeeds leaves result at its default, for
          // the ok() check below to catch.
          if (!rebuilt.ok()) result = Err(rebuilt.error());
        } else {
          result = patch_files(dir.file("old"), dir.file("output"), dir.file("patch"), options);
        }
      } else {
        DiffOptions options;
        options.cancel = &token;
        options.progress = progress;
        options.atomic = true;  // so that the patch file keeps its content
        if (in_memory) {
          auto made = diff_bytes(pair.old, pair.neu, options);
          if (!made.ok()) result = Err(made.error());
        } else {
          result = diff_files(dir.file("old"), dir.file("new"), dir.file("output"), options);
        }
      }
      ASSERT_TRUE(token.cancelled()) << "the phase was never reported with work left";
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().kind(), IoErrorKind::kCancelled);
      // Nothing reported after the cancel but the reports already due.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), phase), 1);
      EXPECT_EQ(names_in(dir.path()), before);
      EXPECT_EQ(read_file(dir.file("output")), test::to_bytes("before"));
    }
  }
}

}  // namespace
}  // namespace bzdelta
