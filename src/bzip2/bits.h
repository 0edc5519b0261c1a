// Bit strings for joining and splitting bzip2 streams.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace bzdelta::bzip2 {

// Appends bits, most significant first, to a byte buffer. Whole bytes can be
// taken out as they complete; the partial last byte stays behind.
class BitWriter {
 public:
  // The low `count` bits of `value` (count 0..32).
  void put(std::uint32_t value, int count);
  // `count` bits of `src` starting at bit `pos` (of a buffer of `size` bytes).
  // May throw std::bad_alloc.
  void append(const std::uint8_t* src, std::size_t size, std::uint64_t pos, std::uint64_t count);
  // Fills the partial last byte with zero bits.
  void pad_to_byte();

  // Complete bytes not yet taken.
  ByteView whole_bytes() const { return ByteView(bytes_.data(), bytes_.size()); }
  // Drops the complete bytes (after they were written out), keeping the
  // partial one.
  void drop_whole_bytes() {
    dropped_bits_ += bytes_.size() * 8;
    bytes_.clear();
  }
  // Hands over the complete bytes instead, as drop_whole_bytes() leaves it.
  Bytes take_whole_bytes() {
    dropped_bits_ += bytes_.size() * 8;
    return std::exchange(bytes_, Bytes());
  }
  std::uint64_t bit_count() const { return dropped_bits_ + bytes_.size() * 8 + pending_bits_; }
  void reserve(std::size_t bytes) { bytes_.reserve(bytes); }

 private:
  Bytes bytes_;
  std::uint64_t dropped_bits_ = 0;
  std::uint64_t acc_ = 0;  // low pending_bits_ bits not yet in a whole byte
  int pending_bits_ = 0;
};

// The stream header: "BZh" and the block size digit `level`.
void put_header(BitWriter& out, std::uint8_t level);
// The end of a stream: end marker, combined CRC, zero bits up to a byte
// boundary. May throw std::bad_alloc.
void put_trailer(BitWriter& out, std::uint32_t combined_crc);

}  // namespace bzdelta::bzip2
