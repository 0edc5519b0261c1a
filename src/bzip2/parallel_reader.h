// Decoding a patch file's bzip2 stream on the thread pool, with the serial
// reader's outcome in every case.
//
// The stream is cut at its block markers (48-bit patterns searched at every
// bit position of the compressed data), each block is decoded on the pool,
// and the decoded blocks are handed out in order. A block is decoded by the
// block decoder (block_decoder.h) when it takes it: its data must end right
// at the next marker found and its checksum agree. Any block it refuses is
// wrapped into a one-block stream of its own and decoded by libbz2, and
// counts as decoded only when libbz2 ends that stream exactly where the
// wrapper put the end marker: the end marker overlaps itself by 3 bits at
// most, so that proves the block ends right at the next marker found, just
// as the serial decoder would read it. The real end marker's combined checksum is checked
// against the block checksums before the end of the stream is reported.
//
// Anything else (a damaged block, a checksum mismatch, a truncated file, a
// marker pattern inside compressed data, a read error, memory running out)
// makes the reader give up. The serial reader then has to run from the start
// of the file: its outcome on a damaged stream depends on how its reads fall
// (a read that meets an error drops the bytes it decoded), so only it can
// give its own result. The patch operation's parallel apply
// (patch/parallel_apply.h) does that bookkeeping.
//
// What the reader holds beyond the blocks handed out (compressed bytes,
// the decoders' arrays, decoded blocks waiting or being decoded, the block being
// handed out) stays within a memory limit, raised by the bytes the consumer
// keeps of the blocks handed out (see keep()), so that a small stream that
// decodes to gigabytes it does not keep costs no more than the serial
// reader does, while a long new file is still decoded far ahead. Blocks
// are queued while the limit leaves room for the output of those being
// decoded and for one more, each taken to be of the mean size decoded so
// far (and each block not yet started to need its decoder's arrays); a
// block that outgrows the room while others are ahead of it stops and is
// decoded again on the pool once there is room (at the latest by the
// consumer, once it is the oldest), and the oldest block is always decoded
// whole (a single block decodes to under 46 MB). A consumer of
// next_block() that calls keep() for each block gives back all but the
// bytes it keeps. The budget and its estimate are DecodeBudget's
// (decode_budget.h).
//
// The compressed file is read into stretches of memory that never move
// (ReadWindow, read_window.h: 8 MiB, the bytes of a block that crosses into
// the next stretch copied there), and each block is decoded from where it
// was read.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bzip2/decode_budget.h"
#include "bzip2/read_window.h"
#include "common/byte_stream.h"
#include "common/progress.h"
#include "common/result.h"
#include "common/thread_pool.h"

namespace bzdelta {

class ParallelBzip2Reader final : public ByteReader {
 public:
  // Reads the file `fd` (borrowed, not owned) from offset 0 with positioned
  // reads, so the descriptor's own offset never moves. `progress`, when
  // set, is told of the compressed bytes consumed of `file_size`.
  // `memory_limit` bounds the bytes held beyond the blocks handed out, plus
  // the bytes kept of them, but for the oldest block: see above.
  ParallelBzip2Reader(int fd, std::uint64_t file_size, const ProgressCallback* progress,
                      ThreadPool& pool = ThreadPool::shared(),
                      std::uint64_t memory_limit = kParallelDecodeSlack);
  // The same over a patch in memory, borrowed for the reader's life.
  ParallelBzip2Reader(ByteView source, const ProgressCallback* progress,
                      ThreadPool& pool = ThreadPool::shared(),
                      std::uint64_t memory_limit = kParallelDecodeSlack);
  ~ParallelBzip2Reader() override;
  ParallelBzip2Reader(const ParallelBzip2Reader&) = delete;
  ParallelBzip2Reader& operator=(const ParallelBzip2Reader&) = delete;

  // Starts decoding the first blocks on the pool, as far as the memory
  // limit allows, without handing any out: for a consumer with other work
  // to do before it asks for the first block. A stream the reader cannot
  // decode makes it give up here instead of in the first read.
  void start();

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
  // Only the first `kept` bytes of the block handed out last by
  // next_block() are still needed; the rest goes back to the system.
  void keep(std::size_t kept);
  // Stretches of the block handed out last by next_block() that are all
  // zeros and were never written: their pages are only read as zeros, and
  // a consumer that skips them leaves them untouched. In order, inside the
  // block; the block's other bytes may hold zeros too.
  std::span<const ZeroStretch> zero_stretches() const;

  // The most bytes held at once beyond the blocks given back by keep():
  // compressed bytes, libbz2's arrays and decoded bytes.
  std::uint64_t peak_memory() const;

  bool gave_up() const { return gave_up_; }
  // The byte offset in the file right after the stream: once the whole
  // stream is verified (read() or next_block() have reached its end, or
  // verify_rest() was true).
  std::uint64_t stream_end() const { return stream_end_; }

  // For a consumer that stopped reading early: decodes the rest of the
  // stream without handing it out. True when the whole stream is
  // well-formed, so that the serial reader would have given the consumer
  // the same bytes without an error.
  bool verify_rest();

 private:
  struct Job;
  struct Shared;

  enum class Decoded { kOk, kBad, kDeferred };
  // Decodes one block as a one-block stream; kDeferred when it had to stop
  // for the memory limit while an older block was still to be handed out.
  // The block decoder first, libbz2 for any block it refuses.
  static Decoded decode(Job& job, Shared& shared);
  // The block decoder alone; nullopt when it refuses the block.
  static std::optional<Decoded> decode_own(Job& job, Shared& shared);
  // decode() with its bookkeeping, then marks the job done; on the pool, or
  // on the consumer's thread for a deferred block.
  static void run(Job& job);

  IoResult<std::size_t> give_up();
  // Finds markers and queues blocks while the memory limit leaves room for
  // another (and at least one when `one` is set and none is queued); false
  // when the stream is not one the reader can decode.
  bool fill_queue(bool one);
  // Decodes again on the pool the queued blocks that stopped for the memory
  // limit, oldest first, while there is room for them.
  void retry_deferred();
  void submit(const std::shared_ptr<Job>& job);
  // Room under the memory limit for one more block, besides the output
  // still to come of those being decoded (DecodeBudget::blocks_ahead_fit).
  bool room_for_block();
  // Finds the next marker; false to give up.
  bool next_marker();
  // Reads another chunk of the file into the window; false at its end or
  // on a read error.
  bool read_more();
  bool queue_block(std::uint64_t begin, std::uint64_t end);
  // Waits for the oldest block, then takes it as the one being handed out.
  bool take_front();

  ThreadPool& pool_;
  std::shared_ptr<Shared> shared_;
  std::size_t max_in_flight_;
  std::uint64_t next_seq_ = 0;
  ProgressMeter meter_;
  ReadWindow window_;  // its stretches charged to shared_'s budget

  std::uint8_t level_ = 0;  // block size digit of the header
  bool header_checked_ = false;
  bool in_block_ = false;          // block_start_ is set
  std::uint64_t block_start_ = 0;  // bit of the current block's marker
  std::uint64_t scan_from_ = 0;    // first bit that may start a marker
  bool end_found_ = false;         // end marker and its checksum read
  std::uint64_t stream_end_ = 0;   // byte after the end marker's checksum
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
