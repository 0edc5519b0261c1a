// The marker search and the bit writer against plain bit-by-bit oracles.
#include "bzip2/blocks.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "bzip2/bits.h"
#include "bzip2/format.h"
#include "support/test_support.h"

namespace bzdelta::bzip2 {
namespace {

// Checks find_marker and BitWriter against slow versions that handle one bit at a time, with bits
// counted from the top of each byte. bit_at and set_bits fix that numbering for both halves. The
// search tests plant markers in random bytes and compare hits with naive_find, while the writer
// test builds a list of expected bits beside the real output.
bool bit_at(const Bytes& b, std::uint64_t i) { return (b[i / 8] >> (7 - i % 8)) & 1; }

void set_bits(Bytes& b, std::uint64_t at, std::uint64_t value, int count) {
  for (int i = 0; i < count; ++i) {
    // The value's highest bit goes in first, and clear bits are written too, so the random bytes
    // underneath cannot show through.
    const auto mask = static_cast<std::uint8_t>(0x80 >> ((at + i) % 8));
    if ((value >> (count - 1 - i)) & 1) {
      b[(at + i) / 8] |= mask;
    } else {
      b[(at + i) / 8] &= static_cast<std::uint8_t>(~mask);
    }
  }
}

// The first marker from `from` on, one bit position at a time.
std::optional<Marker> naive_find(const Bytes& b, std::uint64_t from) {
  for (std::uint64_t at = from; at + kMagicBits <= b.size() * 8; ++at) {
    std::uint64_t w = 0;
    for (int i = 0; i < kMagicBits; ++i) w = (w << 1) | bit_at(b, at + i);
    if (w == kBlockMagic || w == kEndMagic) return Marker{at, w == kEndMagic};
  }
  return std::nullopt;
}

TEST(FindMarker, FindsTheFirstMarkerAtEveryBitOffset) {
  for (std::uint64_t at = 0; at < 24; ++at) {
    for (bool end : {false, true}) {
      Bytes b = test::random_bytes(40, at);
      set_bits(b, at, end ? kEndMagic : kBlockMagic, kMagicBits);
      set_bits(b, at + 150, kBlockMagic, kMagicBits);  // a later one
      // Starting at `at + 1` cuts off the first marker's leading bit, so the search has to pass
      // over it and reach the one planted 150 bits later.
      for (std::uint64_t from : {std::uint64_t{0}, at, at + 1}) {
        Marker m;
        std::uint64_t resume = 0;
        const auto expected = naive_find(b, from);
        const bool got = find_marker(b.data(), b.size(), from, &m, &resume);
        ASSERT_EQ(got, expected.has_value()) << at << " from " << from;
        if (got) {
          EXPECT_EQ(m.bit, expected->bit) << at << " from " << from;
          EXPECT_EQ(m.end, expected->end);
        }
      }
    }
  }
}

TEST(FindMarker, ResumesWhereAMarkerCouldStillBegin) {
  // A marker split across two pieces of data is found once both are there.
  Bytes b = test::random_bytes(64, 7);
  set_bits(b, 200, kEndMagic, kMagicBits);
  Marker m;
  std::uint64_t resume = 0;
  // 30 bytes are 240 bits, so the last 8 bits of the marker at 200 to 247 are out of reach. A
  // resume point beyond 200 would lose it.
  ASSERT_FALSE(find_marker(b.data(), 30, 0, &m, &resume));
  EXPECT_LE(resume, 200u);
  ASSERT_TRUE(find_marker(b.data(), b.size(), resume, &m, &resume));
  EXPECT_EQ(m.bit, 200u);
  EXPECT_TRUE(m.end);
}

TEST(BitWriter, AppendsBitStringsAtAnyAlignment) {
  const Bytes src = test::random_bytes(300, 3);
  std::vector<bool> expected;
  BitWriter w;
  // Pairs of source bit position and bit count. They total 2999 bits, which leaves the writer 7
  // bits into a byte, so the 6-bit put below crosses a byte boundary.
  const std::uint64_t pieces[][2] = {{0, 3}, {5, 64}, {8, 800}, {13, 1}, {0, 2000}, {9, 131}};
  for (const auto& [pos, count] : pieces) {
    w.append(src.data(), src.size(), pos, count);
    for (std::uint64_t i = 0; i < count; ++i) expected.push_back(bit_at(src, pos + i));
  }
  w.put(0x2D, 6);
  for (int i = 5; i >= 0; --i) expected.push_back((0x2D >> i) & 1);
  // 3005 bits have been written by now, so padding adds three zero bits to reach 3008.
  w.pad_to_byte();
  while (expected.size() % 8) expected.push_back(false);
  const Bytes out(w.whole_bytes().begin(), w.whole_bytes().end());
  ASSERT_EQ(out.size() * 8, expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(bit_at(out, i), expected[i]) << i;
}

}  // namespace
}  // namespace bzdelta::bzip2
