// Packed bytes give back exactly the bytes appended, however they
// were divided into appends, and keeps long runs in little memory.
#include "common/packed_bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

Bytes unpack(const PackedBytes& in, std::size_t scratch_size) {
  Bytes scratch(scratch_size), out;
  EXPECT_TRUE(in.for_each(scratch, [&](ByteView piece) {
    out.insert(out.end(), piece.begin(), piece.end());
    return true;
  }));
  return out;
}

TEST(PackedBytes, GivesBackWhatWasAppended) {
  Bytes mixed;
  test::Rng rng{5};
  for (int i = 0; i < 300; ++i) {
    // Runs just below, at and above the window, of a byte equal to or
    // different from the last one, between random bytes.
    const std::size_t run = 60 + rng.below(10) + (rng.below(4) == 0 ? rng.below(5000) : 0);
    const auto byte = static_cast<std::uint8_t>(rng.below(3));
    mixed.insert(mixed.end(), run, byte);
    const Bytes noise = test::random_bytes(rng.below(100), i + 1);
    mixed.insert(mixed.end(), noise.begin(), noise.end());
  }
  const std::vector<Bytes> inputs = {{}, {7}, Bytes(63, 0), Bytes(64, 0), Bytes(200000, 9), mixed};
  for (const Bytes& data : inputs) {
    for (std::size_t chunk :
         {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1000}, data.size() + 1}) {
      PackedBytes in;
      for (std::size_t at = 0; at < data.size(); at += chunk)
        in.append(ByteView(data).subspan(at, std::min(chunk, data.size() - at)));
      ASSERT_EQ(in.size(), data.size());
      EXPECT_EQ(unpack(in, 100), data) << data.size() << " bytes in appends of " << chunk;
    }
  }
}

TEST(PackedBytes, LongRunsTakeLittleMemory) {
  PackedBytes in;
  const Bytes zeros(1 << 16, 0);
  for (int i = 0; i < 700; ++i) in.append(zeros);  // 45 MB, a block of runs
  EXPECT_EQ(in.size(), 700u << 16);
  EXPECT_LT(in.memory(), std::size_t{1} << 12);
  Bytes scratch(1 << 16);
  const bool stopped = !in.for_each(scratch, [](ByteView) { return false; });
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace bzdelta
