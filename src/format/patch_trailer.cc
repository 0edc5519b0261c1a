/*
 * Builds the trailer and recognises it again after the stream. Both directions hash bytes 0-95
 * through one helper, so the encoder must store every field before hashing, and the lookup copies
 * fields out only once the hash agrees. Lookup results other than well-formed carry a zeroed
 * trailer.
 */
#include "format/patch_trailer.h"

#include <algorithm>
#include <cstring>

#include "format/patch_format.h"

namespace bzdelta {

namespace {

constexpr std::size_t kCheckedSize = 96;

// Keeps the low `bytes` bytes, at most 8: 104 in 4 bytes becomes 68 00 00 00 in hex.
void store_le(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Each byte is widened before shifting; promoted to int, 0x80 << 24 would not fit.
std::uint32_t load_u32le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

Sha256Digest self_check(const std::uint8_t* trailer) {
  return sha256(ByteView(trailer, kCheckedSize));
}

}  // namespace

TrailerBytes encode_trailer(const PatchTrailer& trailer) {
  TrailerBytes out{};
  std::memcpy(out.data(), kTrailerMagic.data(), kTrailerMagic.size());
  store_le(out.data() + 8, kTrailerVersion, 4);
  store_le(out.data() + 12, kTrailerSize, 4);
  store_le(out.data() + 16, trailer.old_size, 8);
  store_le(out.data() + 24, trailer.new_size, 8);
  std::memcpy(out.data() + 32, trailer.old_hash.data(), 32);
  std::memcpy(out.data() + 64, trailer.new_hash.data(), 32);
  const Sha256Digest check = self_check(out.data());
  std::memcpy(out.data() + kCheckedSize, check.data(), kTrailerSize - kCheckedSize);
  return out;
}

TrailerLookup find_trailer(ByteView after_stream) {
  TrailerLookup out;
  // The size test comes first so that std::equal never reads past a shorter view.
  if (after_stream.size() < kTrailerMagic.size() ||
      !std::equal(kTrailerMagic.begin(), kTrailerMagic.end(), after_stream.begin()))
    return out;
  // The magic matched, so each early return below reports damage.
  out.state = TrailerLookup::State::kDamaged;
  if (after_stream.size() < kTrailerSize) return out;  // cut short
  const std::uint8_t* p = after_stream.data();
  if (load_u32le(p + 8) != kTrailerVersion || load_u32le(p + 12) != kTrailerSize) return out;
  const Sha256Digest check = self_check(p);
  if (!std::equal(check.begin(), check.begin() + (kTrailerSize - kCheckedSize), p + kCheckedSize)) {
    return out;
  }
  out.trailer.old_size = load_u64le(p + 16);
  out.trailer.new_size = load_u64le(p + 24);
  std::memcpy(out.trailer.old_hash.data(), p + 32, 32);
  std::memcpy(out.trailer.new_hash.data(), p + 64, 32);
  out.state = TrailerLookup::State::kWellFormed;
  return out;
}

}  // namespace bzdelta
