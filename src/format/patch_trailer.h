// The checksum trailer: bytes after the patch file's bzip2 stream, which a
// reader of the stream never looks at, telling the sizes and SHA-256 digests
// of the old and the new file. All integers little-endian:
//
//   offset  size  content
//        0     8  magic "BZDTRAIL"
//        8     4  version, 1
//       12     4  length of the trailer in bytes, 104
//       16     8  old file's size
//       24     8  new file's size
//       32    32  SHA-256 of the old file
//       64    32  SHA-256 of the new file
//       96     8  the first 8 bytes of the SHA-256 of bytes 0-95
//
// The trailer follows the bzip2 stream right where the stream ends,
// whatever comes after it. The bytes there give one of three answers:
//   - absent: they do not begin with the magic (no trailer, other bytes, or
//     a trailer whose magic is damaged, which cannot be told from them):
//     the patch is applied unchecked, as always;
//   - well-formed: the magic, then version, length and self-check all right;
//   - damaged: the magic, then fewer than 104 bytes in all, or one of those
//     checks fails.
// Bytes after a trailer are never looked at.
#pragma once

#include <bzdelta/bytes.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "common/sha256.h"

namespace bzdelta {

inline constexpr std::size_t kTrailerSize = 104;
inline constexpr std::uint32_t kTrailerVersion = 1;
inline constexpr std::array<std::uint8_t, 8> kTrailerMagic = {'B', 'Z', 'D', 'T',
                                                              'R', 'A', 'I', 'L'};

struct PatchTrailer {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
  Sha256Digest old_hash{};
  Sha256Digest new_hash{};

  friend bool operator==(const PatchTrailer&, const PatchTrailer&) = default;
};

using TrailerBytes = std::array<std::uint8_t, kTrailerSize>;

TrailerBytes encode_trailer(const PatchTrailer& trailer);

struct TrailerLookup {
  enum class State { kAbsent, kWellFormed, kDamaged };
  State state = State::kAbsent;
  PatchTrailer trailer;  // when well-formed
};

// Reads the answer from `after_stream`, the bytes of a patch file from the
// end of its bzip2 stream on (only the first kTrailerSize of them matter;
// fewer when the file ends sooner).
TrailerLookup find_trailer(ByteView after_stream);

}  // namespace bzdelta
