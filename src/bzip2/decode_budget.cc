/*
 * Keeps the byte counters of parallel decoding in relaxed atomics and weighs them, plus an
 * estimate for blocks still to decode, against a limit that saturates instead of wrapping.
 */
#include "bzip2/decode_budget.h"

#include <algorithm>
#include <limits>

#include "bzip2/format.h"

namespace bzdelta {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

std::uint64_t parallel_decode_limit(std::uint64_t old_size) {
  return saturating_add(old_size, kParallelDecodeSlack);
}

void DecodeBudget::charge(std::size_t n) {
  held_.fetch_add(n, std::memory_order_relaxed);
  const std::uint64_t now = in_use();
  std::uint64_t seen = peak_.load(std::memory_order_relaxed);
  // A failed exchange reloads `seen`, so the loop ends once this peak is stored or another
  // thread's is at least as high.
  while (now > seen && !peak_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void DecodeBudget::uncharge(std::size_t& n) {
  held_.fetch_sub(n, std::memory_order_relaxed);
  // A second call for the same holder, as from ~Job() after run(), then subtracts nothing.
  n = 0;
}

std::uint64_t DecodeBudget::room() const {
  return saturating_add(limit_, kept_.load(std::memory_order_relaxed));
}

bool DecodeBudget::blocks_ahead_fit(std::uint8_t level, std::uint64_t decoding) const {
  const std::uint64_t mean = blocks_taken_ == 0 ? 0 : output_taken_ / blocks_taken_;
  const std::uint64_t output = std::max(mean, block_bytes(level));
  // The arrays already obtained, or kept for reuse, are mapped; a job that
  // has not started yet holds none.
  const std::uint64_t arrays =
      std::max<std::uint64_t>(memory_.mapped_bytes(), (decoding + 1) * decoder_bytes(level));
  // At level '9' with one block decoding, none taken and nothing mapped, this adds 2 * 4,631,072 +
  // 2 * 900,000 = 11,062,144 bytes to those held.
  const std::uint64_t wanted = saturating_add(held(), arrays + (decoding + 1) * output);
  return wanted <= room();
}

std::uint64_t DecodeBudget::block_bytes(std::uint8_t level) { return bzip2::block_symbols(level); }

std::uint64_t DecodeBudget::decoder_bytes(std::uint8_t level) {
  return block_bytes(level) * 5 + (128 << 10);
}

}  // namespace bzdelta
