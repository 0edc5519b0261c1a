// Applying a patch over the parallel bzip2 reader, with the serial
// reader's outcome in every case: when the parallel reader gives up, the
// caller is sent back to the serial path from the start of the file.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bzip2/format.h"
#include "bzip2/parallel_reader.h"
#include "common/byte_stream.h"
#include "common/progress.h"
#include "common/result.h"
#include "common/thread_pool.h"

namespace bzdelta {

// The most one bzip2 block decodes to: the most symbols of the first
// run-length stage, each at most a run of 255 bytes for 5 symbols.
inline constexpr std::uint64_t kLargestDecodedBlock =
    std::uint64_t{bzip2::kMaxBlockSymbols} / 5 * 255;

// What the parallel decoder of a patch that streams its new file may hold
// on a pool of `threads`: the slack of kParallelDecodeSlack and a largest
// block for each of the blocks the reader keeps in flight (two per thread),
// so that the limit bounds the memory by the pool's size, whatever the
// files' sizes, without ever stopping a block. (A lower limit makes large
// blocks stop and be decoded again: measured on a 4 GiB patch of 46 MB
// blocks on 15 threads, a limit of 296 MiB took 1.9 times as long as one
// of 1 GiB, 512 MiB 1.8 times.)
constexpr std::uint64_t streaming_decode_limit(std::size_t threads) {
  return kParallelDecodeSlack + 2 * threads * kLargestDecodedBlock;
}

// The patch operation's parallel path: apply_patch_in_place over the
// blocks of a ParallelBzip2Reader, so that the new file is rebuilt
// inside the decoded blocks, with no buffer of its own. run() returns the
// outcome when it is certainly the serial reader's, nullopt when the caller
// must run the serial path from the start of the file instead. After a
// successful run, pieces() are the new file's bytes in order, valid while
// this object and `old` live: the fronts of the decoded blocks and, where
// diff bytes lay in a long run of zeros that the decoder left unstored,
// stretches of `old` itself.
//
// start() begins decoding the patch file `fd` on the pool for an old file
// of `old_size` bytes, and returns that decoding for run() to go on with:
// the patch operation starts it while the old file is still being read.
// The old size and whether the run streams set only the reader's memory
// limit, never the outcome.
//
// With a `sink`, each block's new bytes are handed to it as soon as they
// are final and the block is given back whole, so that neither the new
// file nor the decoded blocks behind the one being applied stay in memory,
// and the blocks decoded ahead are held within streaming_decode_limit()
// of the pool's size (or the limit without a sink, when lower) whatever
// the new file's size; pieces() is then empty. After a nullopt run the
// sink has been given part of the new file, which the caller discards
// before the serial path starts over. A failing sink makes the run fail
// with its error. start() is told whether the run will stream.
//
// `progress`, when set, is told of the new bytes rebuilt (see apply_patch).
// After a run that decided the outcome, stream_end() is the byte offset in
// the patch file right after its bzip2 stream.
class InPlacePatch {
 public:
  // A decoding begun by start(); empty when memory ran out before it began,
  // and run() then sends the caller to the serial path.
  class Decoding {
   public:
    Decoding() = default;
    explicit operator bool() const { return reader_ != nullptr; }

   private:
    friend class InPlacePatch;
    std::unique_ptr<ParallelBzip2Reader> reader_;
  };

  // `limit`, when not 0, lowers the memory limit of the blocks decoded
  // ahead (a memory budget's share).
  static Decoding start(int fd, std::uint64_t old_size, ThreadPool& pool = ThreadPool::shared(),
                        bool streaming = false, std::uint64_t limit = 0);
  // The same over a patch in memory, borrowed until the run has ended.
  static Decoding start(ByteView patch, std::uint64_t old_size,
                        ThreadPool& pool = ThreadPool::shared(), bool streaming = false,
                        std::uint64_t limit = 0);
  std::optional<IoResult<void>> run(Decoding decoding, ByteView old, ProgressMeter* progress,
                                    ByteSink* sink = nullptr);
  std::span<const ByteView> pieces() const { return pieces_; }
  std::uint64_t stream_end() const { return stream_end_; }
  // The reader's peak_memory() in the last run: what was held beyond the
  // new file's bytes.
  std::uint64_t peak_memory() const { return peak_; }

 private:
  std::unique_ptr<ParallelBzip2Reader> reader_;  // of the last run, holding pieces_
  std::uint64_t peak_ = 0;
  std::uint64_t stream_end_ = 0;
  std::vector<ByteView> pieces_;
};

}  // namespace bzdelta
