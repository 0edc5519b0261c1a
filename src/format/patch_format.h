// The patch stream's integer form, shared by the writer and the reader.
//
// A patch stream is a sequence of entries: a 24-byte control record
// (diff_len, extra_len, old_seek), then diff_len diff bytes, then extra_len
// extra bytes. Each field is a signed 64-bit value in sign-magnitude form,
// little-endian: bits 0-62 hold the magnitude, bit 63 is the sign.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bzdelta {

inline constexpr std::size_t kControlRecordSize = 24;

using SignedField = std::array<std::uint8_t, 8>;

// Zero is always eight zero bytes: no negative zero is written.
constexpr SignedField encode_signed(std::int64_t value) {
  std::uint64_t magnitude =
      value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  SignedField out{};
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(magnitude >> (8 * i));
  if (value < 0) out[7] |= 0x80;
  return out;
}

// The plain little-endian reading of 8 bytes (used for the two counts).
constexpr std::uint64_t load_u64le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Magnitude from bits 0-62, negated when bit 63 is set; a set sign with
// magnitude 0 reads as 0.
constexpr std::int64_t decode_signed(const std::uint8_t* p) {
  std::uint64_t raw = load_u64le(p);
  auto magnitude = static_cast<std::int64_t>(raw & ~(std::uint64_t{1} << 63));
  return (raw >> 63) ? -magnitude : magnitude;
}

}  // namespace bzdelta
