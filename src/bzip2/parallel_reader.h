// Decoding a patch file's bzip2 stream on the thread pool, with the serial
// reader's outcome in every case.
//
// The stream is cut at its block markers (48-bit patterns searched at every
// bit position of the compressed data), each block is wrapped into a
// one-block stream of its own and decoded by libbz2 on the pool, and the
// decoded blocks are handed out in order. A block counts as decoded only
// when libbz2 ends its one-block stream exactly where the wrapper put the
// end marker: the end marker overlaps itself by 3 bits at most, so that
// proves the block ends right at the next marker found, just as the serial
// decoder would read it. The real end marker's combined checksum is checked
// against the block checksums before the end of the stream is reported.
//
// Anything else (a damaged block, a checksum mismatch, a truncated file, a
// marker pattern inside compressed data, a read error, memory running out)
// makes the reader give up. The serial reader then has to run from the start
// of the file: its outcome on a damaged stream depends on how its reads fall
// (a read that meets an error drops the bytes it decoded), so only it can
// give its own result. apply_patch_parallel() (patch/parallel_apply.h) does
// that bookkeeping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "bzip2/bits.h"
#include "bzip2/memory.h"
#include "common/byte_stream.h"
#include "common/file_io.h"
#include "common/io_error.h"
#include "common/progress.h"
#include "common/thread_pool.h"
#include "common/growable_bytes.h"

namespace bzdelta {

class ParallelBzip2Reader final : public ByteReader {
 public:
  // Reads the file `fd` (borrowed, not owned) from offset 0 with positioned
  // reads, so the descriptor's own offset never moves. `progress`, when
  // set, is told of the compressed bytes consumed of `file_size`.
  ParallelBzip2Reader(int fd, std::uint64_t file_size, const ProgressCallback* progress,
                      ThreadPool& pool = ThreadPool::shared());
  ~ParallelBzip2Reader() override;
  ParallelBzip2Reader(const ParallelBzip2Reader&) = delete;
  ParallelBzip2Reader& operator=(const ParallelBzip2Reader&) = delete;

  // Decoded bytes of verified blocks; 0 once the whole stream is verified.
  // Once the reader gives up, every read fails (with an error that means
  // nothing but that).
  IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) override;

  // The decoded bytes of the next verified block, for a consumer that
  // rewrites them in place; an empty span once the whole stream is
  // verified. The block stays valid until the reader is destroyed. Fails
  // as read() does once the reader gives up. A consumer uses either read()
  // or next_block().
  IoResult<std::span<std::uint8_t>> next_block();

  bool gave_up() const { return gave_up_; }

  // For a consumer that stopped reading early: decodes the rest of the
  // stream without handing it out. True when the whole stream is
  // well-formed, so that the serial reader would have given the consumer
  // the same bytes without an error.
  bool verify_rest();

 private:
  struct Job;
  struct Shared;

  // Decodes one block as a one-block stream; runs on the pool.
  static bool decode(Job& job, Bzip2MemoryCache& memory);

  IoResult<std::size_t> give_up();
  // Finds markers and queues blocks until enough are in flight; false when
  // the stream is not one the reader can decode.
  bool fill_queue();
  // Finds the next marker; false to give up.
  bool next_marker();
  // Reads another chunk of the file into the window; false at its end or
  // on a read error.
  bool read_more();
  bool queue_block(std::uint64_t begin, std::uint64_t end);
  // Waits for the oldest block, then takes it as the one being handed out.
  bool take_front();

  int fd_;
  ThreadPool& pool_;
  std::shared_ptr<Shared> shared_;
  std::size_t max_in_flight_;
  ProgressMeter meter_;

  // Compressed bytes from file offset window_base_ on.
  Bytes window_;
  std::uint64_t window_base_ = 0;
  std::uint64_t file_offset_ = 0;
  bool file_ended_ = false;

  std::uint8_t level_ = 0;              // block size digit of the header
  bool header_checked_ = false;
  bool in_block_ = false;               // block_start_ is set
  std::uint64_t block_start_ = 0;       // bit of the current block's marker
  std::uint64_t scan_from_ = 0;         // first bit that may start a marker
  bool end_found_ = false;              // end marker and its checksum read
  std::uint32_t stored_combined_ = 0;

  std::deque<std::shared_ptr<Job>> queue_;
  std::shared_ptr<Job> current_;
  std::vector<std::shared_ptr<Job>> handed_out_;  // by next_block()
  std::size_t current_pos_ = 0;
  std::uint32_t combined_ = 0;
  bool gave_up_ = false;
  bool at_end_ = false;
};

}  // namespace bzdelta
