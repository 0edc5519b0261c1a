// The memory budget of the parallel bzip2 reader: what its decoding holds
// beyond the blocks handed out, against a limit that grows with the bytes
// the consumer keeps of them, and the estimate that decides how far ahead
// blocks are queued.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bzip2/memory.h"

namespace bzdelta {

// What the parallel decoder may hold beyond the old file: room for the
// compressed bytes, the decoders' arrays and the blocks decoded ahead of
// the oldest one. The oldest block is always decoded whole, on top of it
// when it must be (it may decode to more than this), and each decoding
// thread may pass it by one step and one decoder's arrays before it looks.
inline constexpr std::uint64_t kParallelDecodeSlack = std::uint64_t{40} << 20;

// The decoded bytes a decoder produces between two looks at the limit.
inline constexpr std::size_t kParallelDecodeStep = std::size_t{256} << 10;

// The memory limit for a patch of an old file of `old_size` bytes: the old
// file's size plus kParallelDecodeSlack (saturating).
std::uint64_t parallel_decode_limit(std::uint64_t old_size);

// The bytes held are the compressed and decoded bytes charged by the
// reader's jobs, plus the decoders' arrays mapped by memory(). charge(),
// uncharge(), keep() and the questions about the limit may come from any
// thread; blocks_ahead_fit() and taken(), which keep the estimate, from the
// consumer's thread only.
class DecodeBudget {
 public:
  explicit DecodeBudget(std::uint64_t limit) : limit_(limit) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  // Where the decoders' arrays come from; must outlive every stream of it.
  Bzip2MemoryCache& memory() { return memory_; }

  // Counts `n` more bytes held, and the peak.
  void charge(std::size_t n);
  // Gives back the `n` bytes charged to one holder, and sets `n` to 0.
  void uncharge(std::size_t& n);
  // `n` bytes are the consumer's from now on: the limit grows by as much,
  // as blocks decoded ahead of a long new file are mostly more of it.
  void keep(std::size_t n) { kept_.fetch_add(n, std::memory_order_relaxed); }

  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t in_use() const { return held() + memory_.mapped_bytes(); }
  // The most in_use() has been.
  std::uint64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  // The limit raised by the bytes kept (saturating).
  std::uint64_t room() const;
  bool over_limit() const { return in_use() > room(); }

  // Whether the room leaves space for one more block, besides the output
  // still to come of the `decoding` ones that are being decoded, in a
  // stream of block size digit `level` ('1' to '9'). A block is taken to
  // decode to the mean of the blocks handed out so far, and until then to
  // about its bytes before the run-length coding; each block being decoded
  // and the new one to need their arrays too (or what is mapped already,
  // when more). The estimate only decides how far ahead to decode: a block
  // that turns out larger stops at the limit and is decoded again when its
  // turn comes.
  bool blocks_ahead_fit(std::uint8_t level, std::uint64_t decoding) const;
  // A block of `produced` decoded bytes was handed out, for the mean.
  void taken(std::uint64_t produced) {
    output_taken_ += produced;
    ++blocks_taken_;
  }

  // The bytes of a block before its run-length coding at `level`.
  static std::uint64_t block_bytes(std::uint8_t level);
  // The arrays for decoding one block: libbz2's 4 bytes a byte and its
  // state, or the block decoder's vector of 4 bytes a byte and, while it is
  // walked, one byte a byte more.
  static std::uint64_t decoder_bytes(std::uint8_t level);

 private:
  Bzip2MemoryCache memory_;  // outlives every job's stream
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};  // compressed and decoded bytes of jobs
  std::atomic<std::uint64_t> peak_{0};  // of in_use()
  std::atomic<std::uint64_t> kept_{0};  // bytes given over by keep()
  std::uint64_t output_taken_ = 0;      // decoded bytes of the blocks handed out
  std::uint64_t blocks_taken_ = 0;
};

}  // namespace bzdelta
