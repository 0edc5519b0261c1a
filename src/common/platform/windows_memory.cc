// The platform layer on Windows: memory.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/platform/platform.h"

namespace bzdelta::platform {

std::size_t page_size() {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize > 0 ? static_cast<std::size_t>(info.dwPageSize) : std::size_t{4096};
  }();
  return size;
}

std::uint64_t physical_memory() {
  MEMORYSTATUSEX status;
  status.dwLength = sizeof status;
  return ::GlobalMemoryStatusEx(&status) ? static_cast<std::uint64_t>(status.ullTotalPhys) : 0;
}

void* map_memory(std::size_t bytes, bool /*lazy*/) {
  // Windows commits what it reserves for writing (no overcommit), so a
  // lazy mapping is an ordinary one; untouched pages still take no memory.
  if (bytes == 0) return nullptr;
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* map_aligned_memory(std::size_t bytes, std::size_t alignment, bool lazy) {
  if (bytes == 0) return nullptr;
  if (bytes + alignment < bytes) return nullptr;
  // A reservation with room to align in shows where an aligned range is
  // free; it is released and the aligned range taken in its place. Another
  // thread may take the room in between, so this is tried a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* probe = ::VirtualAlloc(nullptr, bytes + alignment, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(probe);
    const std::uintptr_t aligned = (base + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    ::VirtualFree(probe, 0, MEM_RELEASE);
    void* p = ::VirtualAlloc(reinterpret_cast<void*>(aligned), bytes, MEM_RESERVE | MEM_COMMIT,
                             PAGE_READWRITE);
    if (p != nullptr) return p;
  }
  return map_memory(bytes, lazy);
}

void unmap_memory(void* p, std::size_t /*bytes*/) {
  if (p != nullptr) ::VirtualFree(p, 0, MEM_RELEASE);
}

void* remap_memory(void* p, std::size_t old_bytes, std::size_t new_bytes) {
  // A reservation cannot grow in place: a new one takes the contents.
  void* q = map_memory(new_bytes);
  if (q == nullptr) return nullptr;
  if (p != nullptr) {
    std::memcpy(q, p, std::min(old_bytes, new_bytes));
    unmap_memory(p, old_bytes);
  }
  return q;
}

bool trim_memory(void* p, std::size_t old_bytes, std::size_t kept_bytes) {
  // The tail's memory goes back to the system; its address space stays
  // reserved until the whole mapping is released.
  if (kept_bytes >= old_bytes) return true;
  return ::VirtualFree(static_cast<std::uint8_t*>(p) + kept_bytes, old_bytes - kept_bytes,
                       MEM_DECOMMIT) != 0;
}

void populate_memory(void* p, std::size_t bytes) {
  // Touching each page faults it in: a fresh page reads as zero, and
  // writing back what was read keeps whatever a page already held.
  const std::size_t page = page_size();
  auto* bytes_at = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t at = 0; at < bytes; at += page) bytes_at[at] = bytes_at[at];
}

void hint_huge_pages(void*, std::size_t) {
  // Large pages need a privilege ordinary users lack; no hint is given.
}

// Files are read rather than mapped here.
const void* map_file(int, std::size_t) { return nullptr; }

// The pages stay until the mapping is released: decommitting them would
// make them fault rather than read as zeros.
void discard_memory(void*, std::size_t) {}

}  // namespace bzdelta::platform
