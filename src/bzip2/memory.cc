/*
 * Serves libbz2's allocation callbacks from system mappings and recycles them by exact size. A
 * released array joins a free list, where the next request of equal length finds it; trimming or
 * destruction unmaps what is listed. The mutex guards only that list, so mapping and unmapping run
 * outside it.
 */
#include "bzip2/memory.h"

#include <cstring>
#include <new>

#include "common/platform/platform.h"

namespace bzdelta {

namespace {

// Each mapping starts with its length; the caller's bytes follow, aligned
// as malloc would align them.
constexpr std::size_t kHeader = 16;

void unmap(void* base) {
  std::size_t bytes;
  std::memcpy(&bytes, base, sizeof bytes);
  platform::unmap_memory(base, bytes);
}

}  // namespace

Bzip2MemoryCache::~Bzip2MemoryCache() {
  for (const Mapping& m : free_) unmap(m.base);
}

void* Bzip2MemoryCache::allocate(void* self, int items, int size) {
  auto* cache = static_cast<Bzip2MemoryCache*>(self);
  if (items < 0 || size < 0) return nullptr;
  const std::size_t bytes =
      static_cast<std::size_t>(items) * static_cast<std::size_t>(size) + kHeader;
  {
    std::lock_guard<std::mutex> lock(cache->mu_);
    for (std::size_t i = 0; i < cache->free_.size(); ++i) {
      // Only an exact match will do, since the length in the mapping's header is not rewritten on
      // reuse.
      if (cache->free_[i].bytes != bytes) continue;
      void* base = cache->free_[i].base;
      cache->free_[i] = cache->free_.back();
      cache->free_.pop_back();
      return static_cast<char*>(base) + kHeader;
    }
  }
  void* base = platform::map_memory(bytes);
  if (base == nullptr) return nullptr;
  cache->mapped_.fetch_add(bytes, std::memory_order_relaxed);
  std::memcpy(base, &bytes, sizeof bytes);
  return static_cast<char*>(base) + kHeader;
}

void Bzip2MemoryCache::release(void* self, void* p) {
  if (p == nullptr) return;
  auto* cache = static_cast<Bzip2MemoryCache*>(self);
  void* base = static_cast<char*>(p) - kHeader;
  std::size_t bytes;
  std::memcpy(&bytes, base, sizeof bytes);
  // Growing the list can throw, and an exception must not unwind through libbz2's C frames, so the
  // array is then unmapped instead.
  try {
    std::lock_guard<std::mutex> lock(cache->mu_);
    cache->free_.push_back(Mapping{bytes, base});
    return;
  } catch (const std::bad_alloc&) {
  }
  cache->mapped_.fetch_sub(bytes, std::memory_order_relaxed);
  unmap(base);
}

void Bzip2MemoryCache::trim() {
  std::vector<Mapping> kept;
  {
    // One swap empties the list; arrays still in use are not on it and stay mapped.
    std::lock_guard<std::mutex> lock(mu_);
    kept.swap(free_);
  }
  for (const Mapping& m : kept) {
    mapped_.fetch_sub(m.bytes, std::memory_order_relaxed);
    unmap(m.base);
  }
}

}  // namespace bzdelta
