#include "common/mapped_memory.h"

#include <sys/mman.h>

#include "common/call_context.h"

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

IoResult<LargeBuffer> LargeBuffer::allocate(std::size_t bytes) {
  LargeBuffer b;
  if (bytes == 0) return b;
  if (bytes < kHugePage) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return Err(IoError::out_of_memory());
    b.data_ = p;
    b.size_ = bytes;
    return b;
  }
  // Map one huge page more than needed and trim both ends so that the kept
  // range starts on a huge-page boundary.
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  if (size < bytes || size + kHugePage < size) return Err(IoError::out_of_memory());
  void* raw = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED) return Err(IoError::out_of_memory());
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > base) munmap(raw, aligned - base);
  const std::uintptr_t end = base + size + kHugePage;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  b.data_ = reinterpret_cast<void*>(aligned);
  b.size_ = size;
  return b;
}

void LargeBuffer::reset() {
  if (data_ != nullptr) unmap_memory(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace bzdelta
