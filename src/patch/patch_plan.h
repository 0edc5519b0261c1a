// How patch_files applies a patch: the plan decided once, at its start,
// from the options, the files and the pool, and the inputs read as the
// plan says. patch.cc runs each kind of plan by a function of its own.
#pragma once

#include <bzdelta/bzdelta.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/file_io.h"
#include "common/growable_bytes.h"
#include "common/mapped_memory.h"
#include "common/result.h"
#include "common/thread_pool.h"
#include "patch/parallel_apply.h"

namespace bzdelta {

// A parallel plan that the parallel reader gives up on goes on as its
// serial plan does, from the start of the patch file, with the same output
// and progress meter: the outcome is the serial reader's either way.
struct PatchPlan {
  enum class Kind {
    // The new file rebuilt whole in memory by the serial reader, then
    // written once checked.
    kSerialInMemory,
    // The same, the new file rebuilt inside the blocks of the parallel
    // reader (InPlacePatch).
    kParallelInMemory,
    // An atomic call to a path a file can replace: the new file streamed
    // through the serial reader into a temporary file beside the target,
    // renamed over it once applied, checked and flushed.
    kSerialStreamed,
    // The same, streamed block by block from the parallel reader.
    kParallelStreamed,
  };
  Kind kind = Kind::kSerialInMemory;
  // A parallel plan on two regular files (opening and reading them cannot
  // wait on another process): the patch file is opened, and its blocks
  // start decoding on the pool, while the old file is read. Otherwise (a
  // pipe may wait for its writer) the old file is read whole and closed
  // before the patch file is opened.
  bool decode_early = false;
  // An atomic call maps the old file instead of reading it, where it can.
  bool map_old = false;
  // Under a memory budget, the parallel reader's limit for the blocks it
  // decodes ahead (0: its own).
  std::uint64_t decode_limit = 0;

  bool streamed() const { return kind == Kind::kSerialStreamed || kind == Kind::kParallelStreamed; }
};

// Under a memory budget, what a streamed patch on a pool of `threads` sets
// aside beside the parallel reader's limit: the block it waits for, decoded
// whole, a decoder's arrays and a step per thread, and the process's own;
// and the least limit worth decoding in parallel with.
std::uint64_t parallel_patch_reserve(std::size_t threads);
inline constexpr std::uint64_t kLeastParallelDecodeLimit = std::uint64_t{64} << 20;

// The parallel reader's limit under the budget `memory_limit` on a pool of
// `threads`: 0 (its own) without a budget, the budget less the reserve, or
// nullopt when that leaves less than kLeastParallelDecodeLimit, and the
// serial reader runs.
std::optional<std::uint64_t> budget_decode_limit(std::uint64_t memory_limit, std::size_t threads);

// The plan for patching the old file open at `old_fd` into `new_path` with
// the patch file at `patch_path`, on a pool of `threads`.
PatchPlan plan_patch(const PatchOptions& options, int old_fd, const PathString& new_path,
                     const PathString& patch_path, std::size_t threads);
// The plan of a verification, which writes no new file: a streamed plan
// (the new bytes go by and are dropped) with the old file mapped.
PatchPlan plan_verify(const PatchOptions& options, int old_fd, const PathString& patch_path,
                      std::size_t threads);

// The inputs as every plan takes them: the old file's bytes (mapped, or
// read whole into old_bytes), the patch file open, and the decoding of its
// blocks when the plan began it early.
struct PatchInputs {
  FileMapping old_mapping;
  GrowableBytes old_bytes;
  ByteView old;
  FileDescriptor patch_fd;
  InPlacePatch::Decoding early;
  std::uint64_t decode_limit = 0;  // the plan's
};

// Reads the old file and opens the patch file as `plan` says. Either way a
// failure to read the old file is the one reported, before anything about
// the patch file: a patch file that cannot be opened early, as a regular
// file, is opened again afterwards, and that gives the error.
IoResult<void> read_inputs(const PatchPlan& plan, FileDescriptor old_fd,
                           const PathString& patch_path, ThreadPool& pool, PatchInputs& in);

}  // namespace bzdelta
