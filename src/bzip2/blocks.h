// Where the blocks of a bzip2 stream begin and end: on the input side, the
// model of libbz2's run-length stage that decides which input bytes make up
// each block; on the compressed side, the search for block and end markers.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>

#include "bzip2/format.h"

namespace bzdelta::bzip2 {

// Splits an input byte sequence into the blocks that libbz2's compressor
// (block size 9) makes of it, whatever the division of the input into calls.
//
// libbz2 codes runs of 4 to 255 equal bytes as four bytes and a count, fills
// a block until it holds at least kBlockFullSymbols coded symbols, and cuts it
// right after the run that crossed that mark: the byte that ended the run
// opens the next block (a run straddling the cut continues there). Each
// block, compressed on its own as a one-block stream, has exactly the bits
// it has inside the whole stream.
class BlockCutter {
 public:
  // Takes bytes of `data` up to the end of the current block. Returns how
  // many bytes of `data` belong to the current block and sets `*block_ended`
  // when the block ends after them; the caller then starts a new block and
  // passes the rest of `data` (which begins with the byte that opened it).
  std::size_t take(ByteView data, bool* block_ended);

  // Coded symbols of the block that take() ended last.
  std::uint32_t ended_block_symbols() const { return ended_symbols_; }
  // Coded symbols of the current block so far, its run in progress coded.
  std::uint32_t current_symbols() const { return symbols_ + (run_len_ < 4 ? run_len_ : 5); }

 private:
  static constexpr std::uint32_t kNoByte = 256;
  std::uint32_t run_byte_ = kNoByte;  // byte of the run in progress
  std::uint32_t run_len_ = 0;         // its length so far (0..255)
  std::uint32_t symbols_ = 0;         // symbols of the current block
  std::uint32_t ended_symbols_ = 0;
};

// A marker found in compressed data.
struct Marker {
  std::uint64_t bit = 0;  // position of its first bit
  bool end = false;       // end-of-stream marker rather than block marker
};

// Finds the first block or end marker of `data` (`size` bytes) that starts
// at a bit position from `from_bit` on and lies wholly inside the data.
// Returns false when there is none; `*resume_bit` is then the first position
// that may still start a marker once more data follows.
bool find_marker(const std::uint8_t* data, std::size_t size, std::uint64_t from_bit, Marker* found,
                 std::uint64_t* resume_bit);

}  // namespace bzdelta::bzip2
