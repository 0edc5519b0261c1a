// The platform layer on POSIX systems: memory, with the Linux-only calls of
// posix_features.h where they are built in.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/platform/platform.h"
#include "common/platform/posix_features.h"

namespace bzdelta::platform {

// Takes memory from the kernel as private mappings, with null standing for a failure or an empty
// request. No sizes are recorded, so the caller keeps each byte count and passes it back to unmap,
// remap or trim. The page size is asked for once and then reused for rounding. The advice calls
// are hints whose results are ignored, and without the Linux features they do nothing while
// remapping falls back to a copy.
std::size_t page_size() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
}

std::uint64_t physical_memory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  // Widening before the multiplication keeps the product from overflowing a 32-bit long; 0 means
  // the amount is unknown.
  return pages > 0 ? static_cast<std::uint64_t>(pages) * page_size() : 0;
}

void* map_memory(std::size_t bytes, bool lazy) {
  if (bytes == 0) return nullptr;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef BZDELTA_HAVE_MAP_NORESERVE
  if (lazy) flags |= MAP_NORESERVE;
#else
  (void)lazy;
#endif
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void* map_aligned_memory(std::size_t bytes, std::size_t alignment, bool lazy) {
  if (alignment <= page_size()) return map_memory(bytes, lazy);
  // Map one alignment more than needed and release both ends, so that the
  // kept range starts on a boundary.
  if (bytes + alignment < bytes) return nullptr;
  void* raw = map_memory(bytes + alignment, lazy);
  if (raw == nullptr) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  // Rounds up to the boundary, which needs a power of two. With base 0x7000, alignment 0x4000 and
  // 0x2000 bytes, aligned is 0x8000; 0x1000 bytes go back in front and 0x3000 behind.
  const std::uintptr_t aligned = (base + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
  if (aligned > base) ::munmap(raw, aligned - base);
  const std::uintptr_t end = base + bytes + alignment;
  if (end > aligned + bytes)
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - (aligned + bytes));
  return reinterpret_cast<void*>(aligned);
}

const void* map_file(int fd, std::size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = ::mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  (void)::posix_madvise(p, bytes, POSIX_MADV_SEQUENTIAL);
  return p;
}

void unmap_memory(void* p, std::size_t bytes) {
  if (p != nullptr && bytes > 0) ::munmap(p, bytes);
}

void discard_memory(void* p, std::size_t bytes) {
#if defined(BZDELTA_HAVE_MADVISE_LINUX) && defined(MADV_DONTNEED)
  if (p != nullptr && bytes > 0) (void)::madvise(p, bytes, MADV_DONTNEED);
#else
  (void)p;
  (void)bytes;
#endif
}

void* remap_memory(void* p, std::size_t old_bytes, std::size_t new_bytes) {
#ifdef BZDELTA_HAVE_MREMAP
  // On success the old address must no longer be used, as the mapping may have moved; on failure
  // the old mapping stays intact.
  void* moved = ::mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE);
  return moved == MAP_FAILED ? nullptr : moved;
#else
  void* fresh = map_memory(new_bytes);
  if (fresh == nullptr) return nullptr;
  std::memcpy(fresh, p, std::min(old_bytes, new_bytes));
  unmap_memory(p, old_bytes);
  return fresh;
#endif
}

bool trim_memory(void* p, std::size_t old_bytes, std::size_t kept_bytes) {
  // False means nothing was cut and the mapping still spans old_bytes. The cut must fall on a page
  // boundary, or munmap() refuses it.
  if (kept_bytes >= old_bytes) return false;
  return ::munmap(static_cast<std::uint8_t*>(p) + kept_bytes, old_bytes - kept_bytes) == 0;
}

void populate_memory(void* p, std::size_t bytes) {
#if defined(BZDELTA_HAVE_MADVISE_LINUX) && defined(MADV_POPULATE_WRITE)
  // madvise() takes a page-aligned start.
  const std::size_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  // Rounding down is made up for in the length: with 4096-byte pages, 0x5010 becomes 0x5000 and
  // 0x10 bytes are added, so the end stays put.
  const std::uintptr_t from = start / page * page;
  if (bytes > 0)
    (void)::madvise(reinterpret_cast<void*>(from), bytes + (start - from), MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

void hint_huge_pages(void* p, std::size_t bytes) {
#if defined(BZDELTA_HAVE_MADVISE_LINUX) && defined(MADV_HUGEPAGE)
  if (bytes > 0) (void)::madvise(p, bytes, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace bzdelta::platform
