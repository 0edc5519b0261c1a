// bzip2's CRC-32 against its definition, bit by bit: over bytes of any
// length and alignment, over fills of one byte value of every length the
// run-length coding makes, and continued from any register.
#include "bzip2/crc.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

// The register after `data`, from `c`, bit by bit as the definition reads.
std::uint32_t plain_update(std::uint32_t c, ByteView data) {
  for (std::uint8_t b : data) {
    c ^= std::uint32_t{b} << 24;
    for (int i = 0; i < 8; ++i) c = (c & 0x80000000u) ? (c << 1) ^ 0x04c11db7u : c << 1;
  }
  return c;
}

TEST(Crc, MatchesTheBitwiseDefinition) {
  const Bytes data = test::random_bytes(1000, 7);
  for (std::size_t n : {0, 1, 3, 15, 16, 17, 31, 32, 33, 999, 1000}) {
    const ByteView v(data.data(), n);
    EXPECT_EQ(bzip2::crc_of(v.data(), v.size()), ~plain_update(bzip2::kCrcStart, v)) << n;
  }
}

TEST(Crc, ContinuesFromAnyRegister) {
  const Bytes data = test::random_bytes(300, 8);
  for (std::size_t cut : {0, 1, 16, 100, 299, 300}) {
    const std::uint32_t head = bzip2::update_crc(bzip2::kCrcStart, data.data(), cut);
    EXPECT_EQ(head, plain_update(bzip2::kCrcStart, ByteView(data.data(), cut))) << cut;
    EXPECT_EQ(bzip2::update_crc(head, data.data() + cut, data.size() - cut),
              plain_update(bzip2::kCrcStart, data))
        << cut;
  }
}

TEST(Crc, FillsMatchTheBitwiseDefinition) {
  const std::uint32_t starts[] = {bzip2::kCrcStart, 0, 0x12345678u, 0x80000001u};
  for (const std::uint32_t start : starts) {
    for (const int value : {0x00, 0x01, 0x7f, 0xa5, 0xff}) {
      // Every length of a run the run-length coding makes (the 251 of the
      // longest by its own tables), and some longer.
      for (std::size_t count = 0; count <= 300; ++count) {
        const Bytes fill(count, static_cast<std::uint8_t>(value));
        ASSERT_EQ(bzip2::update_crc_fill(start, static_cast<std::uint8_t>(value), count),
                  plain_update(start, fill))
            << "start " << start << ", value " << value << ", count " << count;
      }
    }
  }
}

// The longest fill goes by tables indexed by each byte of the register and
// by the value: every entry of them once.
TEST(Crc, TheLongestFillFromEveryRegisterByteAndValue) {
  constexpr std::size_t kLongest = 251;
  for (int shift = 0; shift < 32; shift += 8) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      const std::uint32_t start = x << shift;
      const auto value = static_cast<std::uint8_t>(x * 7 + static_cast<std::uint32_t>(shift));
      ASSERT_EQ(bzip2::update_crc_fill(start, value, kLongest),
                plain_update(start, Bytes(kLongest, value)))
          << "start " << start << ", value " << int{value};
    }
  }
}

}  // namespace
}  // namespace bzdelta
