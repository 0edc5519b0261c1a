// Decoding one bzip2 block on its own, without libbz2, for the blocks that
// the parallel reader cuts out of a stream.
//
// The decoder takes the bits of one block (its 48-bit marker up to the next
// marker) and gives exactly the bytes libbz2 gives for that block, or
// refuses it. It accepts only blocks that the encoders in use write: not
// randomised, a non-empty symbol map, 2 to 6 code tables that are each a
// complete prefix code of lengths 1 to 20, at most 18002 selectors, every
// run and symbol within the block size, the data ending exactly at the end
// of the bits given, a run-length coding that is whole, and the block's own
// checksum agreeing with its bytes. Anything else is refused, and the
// caller decodes that block with libbz2 as before, so that every error and
// every odd case keeps libbz2's outcome. A refusal says nothing about
// whether libbz2 accepts the block.
//
// On the blocks it accepts, the decoder does libbz2's work faster: a table
// lookup per code, the inverse transform walked from a dozen places at once
// (its loads mostly miss the cache, and so are kept in flight together),
// the run-length coding undone by fills, the checksum computed sixteen
// bytes at a time and for a whole fill of the longest run by four lookups.
// Its memory: the vector (4 bytes a symbol at the block size), and one byte
// a symbol more while the transform is walked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/byte_stream.h"

namespace bzdelta {
class Bzip2MemoryCache;
}

namespace bzdelta::bzip2 {

class BlockDecoder {
 public:
  // With `memory`, the block's arrays (see above) come from that cache,
  // which must outlive the decoder; without, from the heap.
  explicit BlockDecoder(Bzip2MemoryCache* memory = nullptr);
  ~BlockDecoder();
  BlockDecoder(const BlockDecoder&) = delete;
  BlockDecoder& operator=(const BlockDecoder&) = delete;

  // Reads the block of `bits` bits that starts at bit `first_bit` of `data`
  // (`size` bytes) with its marker, in a stream of block size digit `level`
  // ('1'..'9'), as far as the inverse transform. False when the block is not
  // one this decoder takes (see above) or memory runs out; the decoder is
  // then done with. Call once.
  bool start(const std::uint8_t* data, std::size_t size, std::uint64_t first_bit,
             std::uint64_t bits, std::uint8_t level);

  struct Step {
    std::size_t produced = 0;  // bytes written
    bool ended = false;        // the block is complete and its checksum agrees
  };
  // After start(): writes the next decoded bytes into `out`, filling it
  // unless the block ends first. False when the block turns out to be one
  // this decoder refuses after all (a checksum that disagrees, a run-length
  // coding cut short); the bytes given so far are then to be dropped.
  //
  // `zeroed` tells that `out` reads as zeros (memory never written since it
  // was mapped) and directly follows the bytes of the calls before: the
  // zeros of a run of more than kStoredZeros are then not stored past its
  // first kStoredZeros bytes, so that long stretches of zeros leave their
  // pages untouched, and those unstored parts of at least kZeroStretch
  // bytes are listed in zero_stretches(). Zeros of shorter runs are
  // stored, as a consumer that rewrites them would touch their pages anyway.
  bool produce(std::span<std::uint8_t> out, Step* step, bool zeroed = false);

  static constexpr std::uint64_t kStoredZeros = std::uint64_t{8} << 10;
  static constexpr std::uint64_t kZeroStretch = std::uint64_t{4} << 10;
  // The stretches of the block's bytes (see ZeroStretch) that produce() did
  // not store, of those produced so far into zeroed memory, in order (the
  // last may still grow until the block ends).
  std::span<const ZeroStretch> zero_stretches() const;

  // The checksum stored in the block (after start()).
  std::uint32_t stored_crc() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  Bzip2MemoryCache* memory_;
};

}  // namespace bzdelta::bzip2
