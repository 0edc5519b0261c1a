// The checksum trailer's bytes: the layout encode_trailer writes, and the
// three answers find_trailer gives (absent, well-formed, damaged).
#include "format/patch_trailer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/sha256.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using State = TrailerLookup::State;

// The bytes within each size differ, so a reversed byte order or swapped sizes would show.
const PatchTrailer kSample{0x0102030405060708ull, 0x1122334455667788ull,
                           sha256(test::to_bytes("old file")), sha256(test::to_bytes("new file"))};

Bytes encoded(const PatchTrailer& t = kSample) {
  const TrailerBytes b = encode_trailer(t);
  return Bytes(b.begin(), b.end());
}

// Rewrites the self-check of a trailer whose first 96 bytes were changed.
Bytes resealed(Bytes b) {
  // The check is the first 8 bytes of the SHA-256 of bytes 0 to 95, overwritten in place, so `b`
  // must already hold 104 bytes.
  const Sha256Digest check = sha256(ByteView(b.data(), 96));
  std::copy(check.begin(), check.begin() + 8, b.begin() + 96);
  return b;
}

// Goes from the highest byte down, shifting earlier ones up: 0x68, 0, 0, 0 gives 104. `n` may be
// at most 8, and the caller keeps at + n within `b`.
std::uint64_t le(const Bytes& b, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

TEST(PatchTrailer, EncodesTheLayout) {
  const Bytes b = encoded();
  ASSERT_EQ(b.size(), std::size_t{104});
  EXPECT_EQ(Bytes(b.begin(), b.begin() + 8), test::to_bytes("BZDTRAIL"));
  EXPECT_EQ(le(b, 8, 4), 1u);
  EXPECT_EQ(le(b, 12, 4), 104u);
  EXPECT_EQ(le(b, 16, 8), kSample.old_size);
  EXPECT_EQ(le(b, 24, 8), kSample.new_size);
  EXPECT_TRUE(std::equal(kSample.old_hash.begin(), kSample.old_hash.end(), b.begin() + 32));
  EXPECT_TRUE(std::equal(kSample.new_hash.begin(), kSample.new_hash.end(), b.begin() + 64));
  const Sha256Digest check = sha256(ByteView(b.data(), 96));
  EXPECT_TRUE(std::equal(check.begin(), check.begin() + 8, b.begin() + 96));
}

TEST(PatchTrailer, FindsWhatWasEncodedWhateverFollows) {
  Bytes b = encoded();
  TrailerLookup found = find_trailer(b);
  ASSERT_EQ(found.state, State::kWellFormed);
  EXPECT_EQ(found.trailer, kSample);
  // The extra bytes begin like another magic, yet the lookup must still answer from the trailer at
  // the front.
  b.insert(b.end(), {'B', 'Z', 'D', 'T', 0xff});
  found = find_trailer(b);
  ASSERT_EQ(found.state, State::kWellFormed);
  EXPECT_EQ(found.trailer, kSample);
  const PatchTrailer empty{};
  found = find_trailer(encoded(empty));
  ASSERT_EQ(found.state, State::kWellFormed);
  EXPECT_EQ(found.trailer, empty);
}

TEST(PatchTrailer, AbsentWithoutTheWholeMagic) {
  EXPECT_EQ(find_trailer({}).state, State::kAbsent);
  const Bytes b = encoded();
  // A proper prefix of the magic is still absent; from 8 bytes on, a cut counts as damage.
  for (std::size_t n = 0; n < 8; ++n)
    EXPECT_EQ(find_trailer(ByteView(b.data(), n)).state, State::kAbsent) << n;
  for (std::size_t i = 0; i < 8; ++i) {
    Bytes bad = b;
    // Flipping 0x20 turns a capital into its small letter, so the match must be case-sensitive.
    bad[i] ^= 0x20;
    EXPECT_EQ(find_trailer(bad).state, State::kAbsent) << i;
  }
  EXPECT_EQ(find_trailer(test::to_bytes("any other bytes after the stream")).state, State::kAbsent);
}

TEST(PatchTrailer, DamagedAfterTheMagic) {
  const Bytes b = encoded();
  for (std::size_t n = 8; n < 104; ++n)
    EXPECT_EQ(find_trailer(ByteView(b.data(), n)).state, State::kDamaged) << "cut to " << n;
  // Starts at bit 64, just past the magic, where a flip would mean absent instead. Bit 100, for
  // example, is bit 4 of byte 12. The range runs through the stored check itself.
  for (std::size_t bit = 8 * 8; bit < 104 * 8; ++bit) {
    Bytes bad = b;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    EXPECT_EQ(find_trailer(bad).state, State::kDamaged) << "bit " << bit;
  }
  // Another version or length, with a self-check that agrees.
  Bytes version = b;
  // Without resealing, the stale check alone would give kDamaged and the version field would go
  // untested.
  version[8] = 2;
  EXPECT_EQ(find_trailer(resealed(version)).state, State::kDamaged);
  Bytes length = b;
  length[12] = 103;
  EXPECT_EQ(find_trailer(resealed(length)).state, State::kDamaged);
  // The control: resealing an unchanged trailer keeps it well-formed, so the two failures above
  // come from the edited fields.
  EXPECT_EQ(find_trailer(resealed(b)).state, State::kWellFormed);
}

}  // namespace
}  // namespace bzdelta
