// The layout of a bzip2 stream, for every part of the codec that reads or
// writes it without libbz2: the framing that splitting a stream into blocks
// and joining blocks into a stream needs, and the limits of a block's coding
// that the block encoder and the block decoder share.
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

// Coded symbols a block holds at most in a stream of block size digit
// `level` ('1'..'9').
constexpr std::uint32_t block_symbols(std::uint8_t level) {
  return std::uint32_t{100000} * static_cast<std::uint32_t>(level - '0');
}
// Coded symbols of the largest block, at block size digit '9'.
inline constexpr std::uint32_t kMaxBlockSymbols = block_symbols('9');

// The coding of a block after its checksum: a randomised bit (never set by
// the encoders in use), the 24-bit position of the original string among the
// sorted rotations, the map of the byte values used, 2 to 6 code tables
// and the selectors that choose one for each group of symbols, then the
// symbols: the move-to-front positions of the bytes, runs of the front byte
// as RUNA/RUNB digits, and the end of the block.
inline constexpr int kMinTables = 2;
inline constexpr int kMaxTables = 6;
// RUNA, RUNB, 255 move-to-front positions, the end of the block.
inline constexpr int kMaxAlphabet = 258;
inline constexpr std::uint16_t kRunA = 0;
inline constexpr std::uint16_t kRunB = 1;
// Symbols coded with the table of one selector.
inline constexpr int kGroupSize = 50;
// The longest code a table may give.
inline constexpr int kMaxCodeLength = 20;
// Selectors libbz2 keeps: those of the largest block, and two more.
inline constexpr std::uint32_t kMaxSelectors = 2 + kMaxBlockSymbols / kGroupSize;

// Settings of every stream this project writes.
inline constexpr int kBlockSize100k = 9;
// The header's last byte for that block size.
inline constexpr std::uint8_t kLevelDigit = '0' + kBlockSize100k;
// Coded symbols a block of that size holds at most.
inline constexpr std::uint32_t kBlockSymbols = block_symbols(kLevelDigit);
// libbz2's compressor ends a block once its run-length coded bytes reach
// this many, right after the run that crossed the mark.
inline constexpr std::uint32_t kBlockFullSymbols = kBlockSymbols - 19;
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
