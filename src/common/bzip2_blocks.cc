#include "common/bzip2_blocks.h"

#include <algorithm>

#include "common/bzip2_format.h"

namespace bzdelta::bzip2 {

namespace {

// Coded symbols of a finished run of `len` equal bytes.
constexpr std::uint32_t run_symbols(std::uint32_t len) { return len < 4 ? len : 5; }

}  // namespace

std::size_t BlockCutter::take(ByteView data, bool* block_ended) {
  *block_ended = false;
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::uint32_t c = p[pos];
    if (c != run_byte_) {
      // This byte ends the run in progress; the symbols it adds may fill the
      // block, which then ends before this byte.
      symbols_ += run_symbols(run_len_);
      if (symbols_ >= kSymbolLimit) {
        // The next block starts with a run of this byte of length 0 that
        // the byte itself extends when it is passed again.
        run_byte_ = c;
        run_len_ = 0;
        symbols_ = 0;
        *block_ended = true;
        return pos;
      }
      run_byte_ = c;
      run_len_ = 1;
      ++pos;
      continue;
    }
    // Extend the run by every equal byte that follows.
    std::size_t end = pos + 1;
    while (end < n && p[end] == c) ++end;
    while (pos < end) {
      if (run_len_ < 255) {
        const std::size_t k = std::min<std::size_t>(255 - run_len_, end - pos);
        run_len_ += static_cast<std::uint32_t>(k);
        pos += k;
        continue;
      }
      // A 256th equal byte ends a full run and starts a new one.
      symbols_ += 5;
      if (symbols_ >= kSymbolLimit) {
        run_len_ = 0;
        symbols_ = 0;
        *block_ended = true;
        return pos;
      }
      run_len_ = 1;
      ++pos;
    }
  }
  return n;
}

bool find_marker(const std::uint8_t* data, std::size_t size, std::uint64_t from_bit,
                 Marker* found, std::uint64_t* resume_bit) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << kMagicBits) - 1;
  const std::uint64_t total_bits = std::uint64_t{size} * 8;
  if (total_bits < kMagicBits || from_bit > total_bits - kMagicBits) {
    *resume_bit = from_bit;
    return false;
  }
  const std::uint64_t last = total_bits - kMagicBits;  // last start that fits
  std::size_t byte = static_cast<std::size_t>(from_bit >> 3);
  // `word` holds the 64 bits from byte `byte` on, so the 48 bits starting at
  // bit `s` of that byte are (word >> (16 - s)) & kMask.
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) {
    word <<= 8;
    if (byte + i < size) word |= data[byte + i];
  }
  for (;;) {
    const std::uint64_t base = std::uint64_t{byte} * 8;
    for (int s = 0; s < 8; ++s) {
      const std::uint64_t bit = base + s;
      if (bit < from_bit) continue;
      if (bit > last) {
        *resume_bit = bit;
        return false;
      }
      const std::uint64_t w = (word >> (16 - s)) & kMask;
      if (w == kBlockMagic || w == kEndMagic) {
        found->bit = bit;
        found->end = w == kEndMagic;
        return true;
      }
    }
    ++byte;
    word <<= 8;
    if (byte + 7 < size) word |= data[byte + 7];
  }
}

}  // namespace bzdelta::bzip2
