// The block-level layout of a bzip2 stream, as far as splitting a stream
// into blocks and joining blocks into a stream needs it:
//
//   "BZh" digit                    4 bytes, digit '1'..'9' = block size/100k
//   block*                         each: 48-bit block magic, 32-bit CRC of
//                                  the block's input bytes, coded data;
//                                  not byte-aligned
//   48-bit end magic, 32-bit combined CRC, zero bits up to a byte boundary
//
// Bits are packed most significant bit first. The combined CRC folds the
// block CRCs in order: combined = rotl(combined, 1) ^ block_crc.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bzdelta::bzip2 {

inline constexpr std::uint64_t kBlockMagic = 0x314159265359ull;
inline constexpr std::uint64_t kEndMagic = 0x177245385090ull;
inline constexpr int kMagicBits = 48;
inline constexpr int kCrcBits = 32;
// Bits of the end-of-stream trailer before its padding.
inline constexpr int kTrailerBits = kMagicBits + kCrcBits;
inline constexpr std::size_t kHeaderBytes = 4;
inline constexpr std::uint64_t kHeaderBits = kHeaderBytes * 8;

// Settings of every stream this project writes.
inline constexpr int kBlockSize100k = 9;
// The header's last byte for that block size.
inline constexpr std::uint8_t kLevelDigit = '0' + kBlockSize100k;
// Coded symbols a block of that size holds at most.
inline constexpr std::uint32_t kBlockSymbols = 100000 * kBlockSize100k;
inline constexpr int kVerbosity = 0;
// The work factor only chooses how libbz2 sorts a block (its own sort up to
// a budget, then a fallback that is slower on most data but steady on
// repetitive data); the bytes written are the same for every value.
inline constexpr int kWorkFactor = 30;
// The fallback sort straight away.
inline constexpr int kFallbackWorkFactor = 1;

constexpr std::uint32_t combine_crc(std::uint32_t combined, std::uint32_t block_crc) {
  return ((combined << 1) | (combined >> 31)) ^ block_crc;
}

// True when `p` (4 bytes) is "BZh1" .. "BZh9".
constexpr bool is_stream_header(const std::uint8_t* p) {
  return p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9';
}

// `count` (0..57) bits of `data` starting at bit `pos`, most significant
// first, as the low bits of the result. Bits at or past `size` bytes read
// as zero.
std::uint64_t read_bits(const std::uint8_t* data, std::size_t size, std::uint64_t pos, int count);

// Whether the last bytes of `data` can be the end of a stream: the end magic
// and the combined CRC, then fewer than 8 bits of padding, end exactly where
// `data` ends. Looks at the last 11 bytes only (`data` may be just those),
// and proves nothing about the bytes before them.
bool may_end_stream(const std::uint8_t* data, std::size_t size);

}  // namespace bzdelta::bzip2
