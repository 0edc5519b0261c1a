// The control record's integers: sign and magnitude, little-endian.
#include "format/patch_format.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace bzdelta {
namespace {

// The top bit of the last byte is the sign and the other 63 bits the magnitude, so -20 is 0x14
// followed by six zeros and 0x80. The table ends at -INT64_MAX because the magnitude of INT64_MIN,
// 2^63, does not fit in 63 bits.
TEST(PatchFormat, SignMagnitude) {
  struct Case {
    std::int64_t value;
    SignedField bytes;
  } cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {5, {5, 0, 0, 0, 0, 0, 0, 0}},
      {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {-4, {4, 0, 0, 0, 0, 0, 0, 0x80}},
      {-20, {0x14, 0, 0, 0, 0, 0, 0, 0x80}},
      {INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {-INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_signed(c.value), c.bytes) << c.value;
    EXPECT_EQ(decode_signed(c.bytes.data()), c.value) << c.value;
  }
  // Decoded only: zero encodes without the sign bit, so this pattern cannot round-trip.
  SignedField negative_zero{0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(decode_signed(negative_zero.data()), 0);
}

TEST(PatchFormat, CountsReadAsPlainLittleEndian) {
  // The last byte, 0x88, has the top bit set: unsigned it counts as value, signed it splits into
  // the sign and 0x08.
  const std::uint8_t bytes[8] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
  EXPECT_EQ(load_u64le(bytes), 0x8807060504030201ull);
  EXPECT_EQ(decode_signed(bytes), -0x0807060504030201ll);
}

}  // namespace
}  // namespace bzdelta
