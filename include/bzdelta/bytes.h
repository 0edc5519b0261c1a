// The byte buffers of the in-memory operations: Bytes owns its bytes,
// ByteView borrows them (a Bytes, a std::array, a pointer and a length).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bzdelta {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

}  // namespace bzdelta
