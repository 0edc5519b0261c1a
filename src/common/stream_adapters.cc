/*
 * Moves bytes between memory or a descriptor and the stream interfaces; the reader's view shrinks
 * as it is consumed.
 */
#include "common/stream_adapters.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "common/platform/platform.h"

namespace bzdelta {

IoResult<std::size_t> MemoryReader::read(std::uint8_t* dst, std::size_t size) {
  const std::size_t n = std::min(size, bytes_.size());
  // An empty view may hold a null pointer, which memcpy must not get.
  if (n > 0) std::memcpy(dst, bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

IoResult<void> DeferringFileSink::write(ByteView bytes) {
  if (failure_.ok()) failure_ = write_all(fd_, bytes);
  return {};
}

IoResult<void> DeferringFileSink::rewind() {
  failure_ = {};
  // A failed truncation is returned here, not kept for written().
  return platform::truncate_to_empty(fd_);
}

IoResult<void> MemorySink::write(ByteView bytes) {
  out_.insert(out_.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace bzdelta
