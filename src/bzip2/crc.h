// bzip2's CRC-32, the checksum of each block's bytes: most significant bit
// first, polynomial 0x04c11db7, the register starting at kCrcStart and
// inverted at the end. The block encoder computes it over its input, the
// block decoder over its output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bzdelta::bzip2 {

// The register of a new checksum.
inline constexpr std::uint32_t kCrcStart = 0xFFFFFFFFu;

// The register after `data` (`size` bytes), continued from `crc` (the
// register before its final inversion). Sixteen bytes a step.
std::uint32_t update_crc(std::uint32_t crc, const std::uint8_t* data, std::size_t size);
// The same over `count` bytes all equal to `value`: by four lookups for the
// 251 bytes of the longest run-length coded run, sixteen bytes a step else.
std::uint32_t update_crc_fill(std::uint32_t crc, std::uint8_t value, std::size_t count);

// The finished checksum of `data`.
inline std::uint32_t crc_of(const std::uint8_t* data, std::size_t size) {
  return ~update_crc(kCrcStart, data, size);
}

}  // namespace bzdelta::bzip2
