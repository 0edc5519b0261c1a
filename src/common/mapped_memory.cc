/*
 * Provides zeroed anonymous memory and read-only views of whole files, each held by a move-only
 * owner that unmaps it on reset. Requests under 2 MiB get a plain mapping; larger ones are rounded
 * up and aligned. Buffers go through release_mapping(), which may defer the work for a cancelled
 * call, while file mappings are unmapped at once.
 */
#include "common/mapped_memory.h"

#include <cstdint>

#include "common/call_context.h"
#include "common/platform/platform.h"

namespace bzdelta {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

}  // namespace

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

IoResult<LargeBuffer> LargeBuffer::allocate(std::size_t bytes, PageHint hint) {
  LargeBuffer b;
  if (bytes == 0) return b;
  if (bytes < kHugePage) {
    void* p = platform::map_memory(bytes);
    if (p == nullptr) return Err(IoError::out_of_memory());
    b.data_ = p;
    b.size_ = bytes;
    return b;
  }
  // Aligned so that the kept range starts on a huge-page boundary.
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // The first test catches a round-up that wrapped, the second a size that leaves no room for one
  // more huge page.
  if (size < bytes || size + kHugePage < size) return Err(IoError::out_of_memory());
  void* p = platform::map_aligned_memory(size, kHugePage, /*lazy=*/true);
  if (p == nullptr) return Err(IoError::out_of_memory());
  if (hint == PageHint::kHugePages) platform::hint_huge_pages(p, size);
  b.data_ = p;
  // The rounded size, which reset() needs to unmap everything: a 3 MiB request reports 4 MiB.
  b.size_ = size;
  return b;
}

void LargeBuffer::reset() {
  if (data_ != nullptr) release_mapping(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

FileMapping& FileMapping::operator=(FileMapping&& other) noexcept {
  if (this != &other) {
    reset();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileMapping FileMapping::map(int fd) {
  FileMapping m;
  const auto st = platform::status(fd);
  if (!st || st->kind != platform::FileKind::kRegular || st->size == 0 || st->size > SIZE_MAX)
    return m;
  const auto size = static_cast<std::size_t>(st->size);
  const void* p = platform::map_file(fd, size);
  if (p == nullptr) return m;
  // The cast only lets the member hold the pointer; view() hands the bytes out as const.
  m.data_ = const_cast<void*>(p);
  m.size_ = size;
  return m;
}

void FileMapping::reset() {
  if (data_ != nullptr) platform::unmap_memory(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace bzdelta
