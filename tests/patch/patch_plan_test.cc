// The plan patch_files follows, for each condition that decides it: the
// options, what the new path and the inputs are, and the pool's size.
#include "patch/patch_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "support/test_support.h"

namespace bzdelta {
namespace {

using Kind = PatchPlan::Kind;
using test::TempDir;

// Gives each test a fresh directory with a regular old file and a regular patch file, and a new
// path that names nothing. The tests change a condition and inspect the returned plan; none
// applies a patch, so the patch file need not hold real bzip2 data.
class PatchPlanTest : public testing::Test {
 protected:
  PatchPlanTest() {
    test::write_file(old_path_, test::to_bytes("old"));
    test::write_file(patch_path_, test::to_bytes("patch"));
    auto fd = open_for_reading(old_path_);
    EXPECT_TRUE(fd.ok());
    // A fatal assertion returns from its function, which a constructor does not allow, so a failed
    // open is just recorded and old_fd_ stays default-constructed.
    if (fd) old_fd_ = std::move(*fd);
  }

  // What a call asks for, and the pool's size.
  struct Call {
    // A test names just the fields it changes: plan({}) is a non-atomic, parallel call on four
    // threads with no memory limit.
    bool atomic = false;
    bool parallel_decoding = true;
    std::size_t threads = 4;
    std::uint64_t memory_limit = 0;
  };
  PatchPlan plan(Call call, const std::string& new_path, const std::string& patch_path) const {
    PatchOptions options;
    options.atomic = call.atomic;
    options.parallel_decoding = call.parallel_decoding;
    options.memory_limit = call.memory_limit;
    return plan_patch(options, old_fd_.get(), new_path, patch_path, call.threads);
  }
  PatchPlan plan(Call call) const { return plan(call, new_path_, patch_path_); }

  // Declared before the paths: their initialisers use it, and members are initialised in
  // declaration order.
  TempDir dir_;
  const std::string old_path_ = dir_.file("old");
  const std::string patch_path_ = dir_.file("patch");
  const std::string new_path_ = dir_.file("new");  // nothing there
  FileDescriptor old_fd_;
};

TEST_F(PatchPlanTest, ByDefaultTheNewFileIsRebuiltInMemoryInParallel) {
  const PatchPlan p = plan({});
  EXPECT_EQ(p.kind, Kind::kParallelInMemory);
  EXPECT_TRUE(p.decode_early);
  EXPECT_FALSE(p.map_old);
  // One thread still decodes the blocks, on the calling thread.
  EXPECT_EQ(plan({.threads = 1}).kind, Kind::kParallelInMemory);
}

TEST_F(PatchPlanTest, WithoutParallelDecodingTheSerialReaderDoesItAll) {
  for (bool atomic : {false, true}) {
    const PatchPlan p = plan({.atomic = atomic, .parallel_decoding = false});
    EXPECT_EQ(p.kind, atomic ? Kind::kSerialStreamed : Kind::kSerialInMemory);
    EXPECT_FALSE(p.decode_early);
    // Of these two serial plans, the streamed one maps the old file and the in-memory one does
    // not.
    EXPECT_EQ(p.map_old, atomic);
  }
}

TEST_F(PatchPlanTest, AnAtomicCallToAReplaceablePathStreams) {
  const PatchPlan p = plan({.atomic = true});
  EXPECT_EQ(p.kind, Kind::kParallelStreamed);
  EXPECT_TRUE(p.streamed());
  EXPECT_TRUE(p.decode_early);
  EXPECT_TRUE(p.map_old);
  // A regular file there is replaced the same way.
  test::write_file(new_path_, test::to_bytes("previous"));
  EXPECT_EQ(plan({.atomic = true}).kind, Kind::kParallelStreamed);
  // Streamed on one thread, the serial reader's few MiB.
  const PatchPlan one = plan({.atomic = true, .threads = 1});
  EXPECT_EQ(one.kind, Kind::kSerialStreamed);
  EXPECT_FALSE(one.decode_early);
}

TEST_F(PatchPlanTest, AMemoryLimitStreamsAndDecodesInParallelOnlyWhereThatFits) {
  // The smallest limit that still decodes in parallel: what four threads reserve plus the least
  // decode limit. The 4 has to match Call's default thread count. One byte less, as in the tight
  // plan, falls back to the serial reader but still streams.
  const std::uint64_t parallel = parallel_patch_reserve(4) + kLeastParallelDecodeLimit;
  const PatchPlan roomy = plan({.memory_limit = parallel});
  EXPECT_EQ(roomy.kind, Kind::kParallelStreamed);
  EXPECT_TRUE(roomy.map_old);
  EXPECT_EQ(roomy.decode_limit, kLeastParallelDecodeLimit);
  const PatchPlan tight = plan({.memory_limit = parallel - 1});
  EXPECT_EQ(tight.kind, Kind::kSerialStreamed);
  EXPECT_TRUE(tight.map_old);
  // A decode limit of 0 goes with no memory limit; nullopt, below, says the memory limit leaves
  // too little for parallel decoding.
  EXPECT_EQ(plan({.atomic = true}).decode_limit, 0u);
  EXPECT_EQ(budget_decode_limit(0, 4), 0u);
  EXPECT_EQ(budget_decode_limit(parallel, 4), kLeastParallelDecodeLimit);
  EXPECT_EQ(budget_decode_limit(parallel - 1, 4), std::nullopt);
}

TEST_F(PatchPlanTest, AnAtomicCallToWhatAFileCannotReplaceIsRebuiltInMemory) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const PatchPlan p = plan({.atomic = true}, fifo, patch_path_);
  EXPECT_EQ(p.kind, Kind::kParallelInMemory);
  EXPECT_FALSE(p.streamed());
  // The old file is mapped for an atomic call even when the plan is not streamed.
  EXPECT_TRUE(p.map_old);
  EXPECT_EQ(plan({.atomic = true}, dir_.path(), patch_path_).kind, Kind::kParallelInMemory);
}

TEST_F(PatchPlanTest, OnlyTwoRegularFilesAreDecodedEarly) {
  const std::string fifo = dir_.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(plan({}, new_path_, fifo).decode_early);
  EXPECT_FALSE(plan({}, new_path_, dir_.file("missing")).decode_early);
  // The old file a pipe.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // Called directly because the helper passes the regular old file's descriptor. The patch is a
  // regular file here, so the pipe alone turns early decoding off, and the kind stays parallel.
  const PatchPlan p = plan_patch(PatchOptions{}, ends[0], new_path_, patch_path_, 4);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(p.kind, Kind::kParallelInMemory);
  EXPECT_FALSE(p.decode_early);
}

}  // namespace
}  // namespace bzdelta
