/*
 * Reads bit fields at arbitrary bit offsets and builds bit strings whose parts need not start on a
 * byte boundary, most significant bit first. Appending goes through read_bits and put unless both
 * sides are byte-aligned, and the stream header and trailer are written through the same writer,
 * so they can follow a partial byte.
 */
#include "bzip2/bits.h"

#include <cstring>

#include "bzip2/format.h"

namespace bzdelta::bzip2 {

std::uint64_t read_bits(const std::uint8_t* data, std::size_t size, std::uint64_t pos, int count) {
  if (count == 0) return 0;
  std::size_t byte = static_cast<std::size_t>(pos >> 3);
  const int skip = static_cast<int>(pos & 7);
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) {
    word <<= 8;
    if (byte + i < size) word |= data[byte + i];
  }
  // Up to 7 leading bits are shifted out, so at most 57 bits can be asked for; a count of 0
  // returned early because a shift by 64 is undefined.
  return (word << skip) >> (64 - count);
}

bool may_end_stream(const std::uint8_t* data, std::size_t size) {
  // Room for the trailer, up to 7 padding bits and rounding up to bytes: an 80-bit trailer gives
  // 94 / 8 = 11 bytes.
  constexpr std::size_t kLongest = (kTrailerBits + 7 + 7) / 8;
  const std::size_t from = size > kLongest ? size - kLongest : 0;
  const std::uint64_t bits = (size - from) * 8;
  for (int pad = 0; pad < 8; ++pad) {
    if (bits < static_cast<std::uint64_t>(kTrailerBits + pad)) break;
    if (read_bits(data + from, size - from, bits - kTrailerBits - pad, kMagicBits) == kEndMagic)
      return true;
  }
  return false;
}

void BitWriter::put(std::uint32_t value, int count) {
  if (count == 0) return;
  // Fewer than 8 bits are pending between calls, so 32 more fit easily; with 3 pending, adding 7
  // emits one byte and keeps 2.
  acc_ = (acc_ << count) | (value & ((std::uint64_t{1} << count) - 1));
  pending_bits_ += count;
  while (pending_bits_ >= 8) {
    pending_bits_ -= 8;
    bytes_.push_back(static_cast<std::uint8_t>(acc_ >> pending_bits_));
  }
  acc_ &= (std::uint64_t{1} << pending_bits_) - 1;
}

void BitWriter::append(const std::uint8_t* src, std::size_t size, std::uint64_t pos,
                       std::uint64_t count) {
  // Both sides byte-aligned: a plain copy of the whole bytes.
  if (pending_bits_ == 0 && (pos & 7) == 0 && count >= 8) {
    const std::size_t whole = static_cast<std::size_t>(count / 8);
    const std::size_t at = bytes_.size();
    bytes_.resize(at + whole);
    std::memcpy(bytes_.data() + at, src + pos / 8, whole);
    pos += std::uint64_t{whole} * 8;
    count -= std::uint64_t{whole} * 8;
  }
  // After the plain copy fewer than 8 bits remain, so this path serves unaligned input: 100 bits
  // go as three 32-bit puts and one of 4.
  if (count >= 64) bytes_.reserve(bytes_.size() + static_cast<std::size_t>(count / 8) + 1);
  while (count >= 32) {
    put(static_cast<std::uint32_t>(read_bits(src, size, pos, 32)), 32);
    pos += 32;
    count -= 32;
  }
  if (count > 0) {
    const int n = static_cast<int>(count);
    put(static_cast<std::uint32_t>(read_bits(src, size, pos, n)), n);
  }
}

void BitWriter::pad_to_byte() {
  if (pending_bits_ > 0) put(0, 8 - pending_bits_);
}

void put_header(BitWriter& out, std::uint8_t level) {
  for (const std::uint8_t c : {std::uint8_t{'B'}, std::uint8_t{'Z'}, std::uint8_t{'h'}, level})
    out.put(c, 8);
}

void put_trailer(BitWriter& out, std::uint32_t combined_crc) {
  // The 48-bit marker exceeds the 32 bits put accepts, so its upper 16 bits go first.
  out.put(static_cast<std::uint32_t>(kEndMagic >> 32), 16);
  out.put(static_cast<std::uint32_t>(kEndMagic), 32);
  out.put(combined_crc, kCrcBits);
  out.pad_to_byte();
}

}  // namespace bzdelta::bzip2
