// A compressing sink that writes exactly the bytes Bzip2Writer writes (one
// bzip2 stream, block size 9) but compresses blocks on the thread pool while
// the caller goes on producing input.
//
// The input is cut into blocks where libbz2 would cut it (BlockCutter);
// each block is compressed by libbz2 on its own, as a one-block stream whose
// block bits are then spliced into the output stream in order, with the
// combined checksum at the end. Compressed bytes reach the file in order as
// blocks complete. At most a bounded number of blocks are in flight (twice
// the pool size, and within kInFlightBudget of memory together with the
// block being filled); write() waits for the oldest one beyond that.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "bzip2/bits.h"
#include "bzip2/blocks.h"
#include "bzip2/memory.h"
#include "common/byte_stream.h"
#include "common/file_io.h"
#include "common/packed_bytes.h"
#include "common/result.h"
#include "common/thread_pool.h"

namespace bzdelta {

// Memory that the blocks in flight and the block being filled may take,
// their input and libbz2's working arrays included.
inline constexpr std::size_t kInFlightBudget = std::size_t{48} << 20;

class ParallelBzip2Writer final : public ByteSink {
 public:
  // Takes ownership of the opened patch file. `budget` bounds the memory of
  // the blocks in flight (0: kInFlightBudget). Memory that cannot be had
  // throws std::bad_alloc; the file is then closed.
  static IoResult<std::unique_ptr<ParallelBzip2Writer>> create(
      FileDescriptor file, ThreadPool& pool = ThreadPool::shared(), std::size_t budget = 0);
  // The same into `sink` (a buffer in memory), which the writer owns; its
  // failure is a write failure.
  static IoResult<std::unique_ptr<ParallelBzip2Writer>> create(
      std::unique_ptr<ByteSink> sink, ThreadPool& pool = ThreadPool::shared(),
      std::size_t budget = 0);

  ParallelBzip2Writer(const ParallelBzip2Writer&) = delete;
  ParallelBzip2Writer& operator=(const ParallelBzip2Writer&) = delete;
  // Releases (see release()) when that has not been done.
  ~ParallelBzip2Writer() override { release(); }

  // Takes all of `bytes`. Fails with the system's error of a file write,
  // "out of memory" when a block's compressor cannot be had, or the error
  // that libbz2's result gives (bzip2/stream.h) when compressing a block
  // fails; the block buffers of this thread that cannot be had throw
  // std::bad_alloc, and so may finish().
  // After a failure, every later call fails the same way.
  IoResult<void> write(ByteView bytes) override;

  // A hint: about how many bytes the whole input will have. A block after
  // which less than its own size is expected is near the end of the input,
  // where nothing hides its compression any more; it then gets its second
  // attempt (see finish()) as soon as it is queued.
  void expect_input(std::uint64_t bytes) { expected_ = bytes; }

  // Compresses the last block, writes every block still outstanding and the
  // end of the stream.
  IoResult<void> finish();

  // Waits for every block in flight and closes the file (ignoring a close
  // failure). A stream that was not finished stays unfinished: what reached
  // the file is not a valid bzip2 stream. Later calls do nothing.
  void release();

 private:
  struct Block;
  struct Shared;

  ParallelBzip2Writer(FileDescriptor file, ThreadPool& pool, std::size_t budget);

  // What one attempt at a block gave.
  struct Outcome {
    Bytes stream;
    std::uint64_t bits = 0;
    std::uint32_t crc = 0;
    bool ok = false;
    IoError error = IoError::out_of_memory();  // when not ok
  };

  // Starts the second attempt at `block` unless it is done or has one, or
  // is a block of long runs (whose first attempt is the fast one).
  void hedge(const std::shared_ptr<Block>& block);
  // Queues an attempt at `block` (already counted in its attempts); false
  // when it could not be queued.
  bool start_attempt(const std::shared_ptr<Block>& block, bool second);
  // Compresses a block as a one-block stream and finds its bits; runs on
  // the pool. The first attempt is libbz2's, or the block encoder's for a
  // block of long runs; the second the block encoder's for a block of some
  // runs, libbz2's with its fallback sort for others (and wherever the
  // encoder leaves the block to libbz2): the bits are the same either way.
  // Several attempts may run at once: the first to succeed, or the last to
  // end, gives the block its outcome.
  static void attempt(Block& block, Shared& shared, bool second);
  // Ends an attempt with its outcome (null for one that never ran).
  static void end_attempt(Block& block, Shared& shared, Outcome* outcome);

  // Queues the block being filled, of `symbols` coded symbols, for
  // compression and starts a new one.
  IoResult<void> submit_current(std::uint32_t symbols);
  // Writes out every leading block that is done, waiting (and helping the
  // pool) until no more than `keep` blocks are in flight.
  IoResult<void> drain(std::size_t keep);
  // Splices one compressed block into the output and writes whole bytes.
  IoResult<void> emit(Block& block);
  IoResult<void> write_out();
  IoResult<void> fail(IoError error);

  FileDescriptor file_;
  std::unique_ptr<ByteSink> sink_;  // instead of file_, when set
  ThreadPool& pool_;
  std::shared_ptr<Shared> shared_;
  std::deque<std::shared_ptr<Block>> in_flight_;
  std::size_t max_in_flight_;
  std::size_t budget_;
  std::size_t in_flight_bytes_ = 0;  // sum of the costs of in_flight_
  std::uint64_t expected_ = 0;       // see expect_input(); 0 when not given
  std::uint64_t queued_ = 0;         // input bytes of the blocks queued so far
  std::shared_ptr<Block> current_;
  bzip2::BlockCutter cutter_;
  bzip2::BitWriter out_;
  std::uint32_t combined_crc_ = 0;
  bool finished_ = false;
  bool released_ = false;
  bool failed_ = false;
  IoError error_ = IoError::kind_only(IoErrorKind::kOther);
};

}  // namespace bzdelta
