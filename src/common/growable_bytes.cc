/*
 * Keeps an appendable byte buffer in one anonymous mapping. reserve() maps or remaps whole pages
 * and is what raises the capacity; the caller then writes and sets the size. Shrinking trims pages
 * off the end, and release() hands the block to release_mapping(), which may unmap it later on a
 * pool thread.
 */
#include "common/growable_bytes.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "common/call_context.h"
#include "common/platform/platform.h"

namespace bzdelta {

using platform::page_size;

namespace {

constexpr std::size_t kHugePagesFrom = std::size_t{256} << 20;

}  // namespace

GrowableBytes::GrowableBytes(GrowableBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

GrowableBytes& GrowableBytes::operator=(GrowableBytes&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool GrowableBytes::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  const std::size_t page = page_size();
  // Rounding up adds page - 1, which would wrap for a capacity this close to SIZE_MAX.
  if (capacity > SIZE_MAX - (page - 1)) return false;
  const std::size_t rounded = (capacity + page - 1) / page * page;
  void* p = data_ == nullptr ? platform::map_memory(rounded)
                             : platform::remap_memory(data_, capacity_, rounded);
  // The members change only after this check, so on failure they still describe the old block.
  if (p == nullptr) return false;
  // Huge pages are asked for only by buffers so large that their work (a
  // diff of such inputs reads them all over) dwarfs a first fault that
  // stalls where the kernel compacts memory to find them.
  if (rounded >= kHugePagesFrom) platform::hint_huge_pages(p, rounded);
  data_ = static_cast<std::uint8_t*>(p);
  capacity_ = rounded;
  return true;
}

void GrowableBytes::prefault(std::size_t from, std::size_t to) {
  const std::size_t page = page_size();
  // Populating works on whole pages: with 4096-byte pages, a start of 5000 becomes 4096.
  from = from / page * page;
  to = std::min(to, capacity_);
  if (from < to) platform::populate_memory(data_ + from, to - from);
}

void GrowableBytes::shrink(std::size_t size) {
  if (size >= size_) return;
  if (size == 0) {
    release();
    return;
  }
  const std::size_t page = page_size();
  const std::size_t rounded = (size + page - 1) / page * page;
  // If trimming fails, capacity_ must keep the full length, since release() unmaps by it.
  if (rounded < capacity_ && platform::trim_memory(data_, capacity_, rounded)) capacity_ = rounded;
  size_ = size;
}

void GrowableBytes::release() {
  if (data_ != nullptr) release_mapping(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace bzdelta
