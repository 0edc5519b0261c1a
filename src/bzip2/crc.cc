#include "bzip2/crc.h"

#include <array>

namespace bzdelta::bzip2 {

namespace {

// kCrc[k][x] is the register after byte x followed by k zero bytes, from a
// register of 0.
using CrcTables = std::array<std::array<std::uint32_t, 256>, 16>;
constexpr CrcTables make_crc_tables() {
  CrcTables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 24;
    for (int b = 0; b < 8; ++b) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 16; ++k)
    for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 24];
  return t;
}
constexpr CrcTables kCrc = make_crc_tables();

// The register after a fill: the register is affine in its start value, so
// `count` bytes of one value move it as a fixed linear map plus the register
// those bytes give from 0. For the longest fill (the most common by far in
// long runs) both are tables: four lookups for the whole fill. Both are
// linear too (in the register, in the byte value), so that each table is
// the sums of a few columns: cheap enough to build while compiling.
struct FillCrc {
  // Encoders code runs of at most 255 bytes: 4 and a count of 251.
  static constexpr std::uint32_t kLongest = 251;
  std::array<std::array<std::uint32_t, 256>, 4> advance;  // the map, by byte of the register
  std::array<std::uint32_t, 256> longest;                 // kLongest bytes of each value
  std::array<std::uint32_t, 256> sixteen;                 // the last 12 of 16 bytes of each value

  std::uint32_t fill(std::uint32_t crc, std::uint8_t v, std::size_t n) const {
    if (n == kLongest)
      return advance[3][crc >> 24] ^ advance[2][(crc >> 16) & 0xFF] ^
             advance[1][(crc >> 8) & 0xFF] ^ advance[0][crc & 0xFF] ^ longest[v];
    const std::uint32_t v4 = v * 0x01010101u;
    for (; n >= 16; n -= 16) {
      const std::uint32_t c = crc ^ v4;
      crc = kCrc[15][c >> 24] ^ kCrc[14][(c >> 16) & 0xFF] ^ kCrc[13][(c >> 8) & 0xFF] ^
            kCrc[12][c & 0xFF] ^ sixteen[v];
    }
    for (; n > 0; --n) crc = (crc << 8) ^ kCrc[0][(crc >> 24) ^ v];
    return crc;
  }
};

constexpr FillCrc make_fill_crc() {
  // The map and the longest fill on each single bit.
  std::array<std::uint32_t, 32> map_of_bit{};
  for (int b = 0; b < 32; ++b) {
    std::uint32_t c = std::uint32_t{1} << b;
    for (std::uint32_t i = 0; i < FillCrc::kLongest; ++i) c = (c << 8) ^ kCrc[0][c >> 24];
    map_of_bit[b] = c;
  }
  std::array<std::uint32_t, 8> longest_of_bit{};
  for (int b = 0; b < 8; ++b) {
    std::uint32_t c = 0;
    for (std::uint32_t i = 0; i < FillCrc::kLongest; ++i)
      c = (c << 8) ^ kCrc[0][(c >> 24) ^ (1u << b)];
    longest_of_bit[b] = c;
  }
  FillCrc f{};
  for (std::uint32_t x = 0; x < 256; ++x) {
    for (int j = 0; j < 4; ++j)
      for (int b = 0; b < 8; ++b)
        if (x & (1u << b)) f.advance[j][x] ^= map_of_bit[8 * j + b];
    for (int b = 0; b < 8; ++b)
      if (x & (1u << b)) f.longest[x] ^= longest_of_bit[b];
    for (int t = 0; t < 12; ++t) f.sixteen[x] ^= kCrc[t][x];
  }
  return f;
}
constexpr FillCrc kFill = make_fill_crc();

}  // namespace

std::uint32_t update_crc_fill(std::uint32_t crc, std::uint8_t value, std::size_t count) {
  return kFill.fill(crc, value, count);
}

std::uint32_t update_crc(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
  while (n >= 16) {
    const std::uint32_t c = crc ^ (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 |
                                   std::uint32_t{p[2]} << 8 | p[3]);
    crc = kCrc[15][c >> 24] ^ kCrc[14][(c >> 16) & 0xFF] ^ kCrc[13][(c >> 8) & 0xFF] ^
          kCrc[12][c & 0xFF] ^ kCrc[11][p[4]] ^ kCrc[10][p[5]] ^ kCrc[9][p[6]] ^ kCrc[8][p[7]] ^
          kCrc[7][p[8]] ^ kCrc[6][p[9]] ^ kCrc[5][p[10]] ^ kCrc[4][p[11]] ^ kCrc[3][p[12]] ^
          kCrc[2][p[13]] ^ kCrc[1][p[14]] ^ kCrc[0][p[15]];
    p += 16;
    n -= 16;
  }
  for (; n > 0; --n, ++p) crc = (crc << 8) ^ kCrc[0][(crc >> 24) ^ *p];
  return crc;
}

}  // namespace bzdelta::bzip2
