// Working memory for libbz2 streams that many blocks of one operation use
// in turn.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace bzdelta {

// libbz2 asks for the same few arrays for every block it compresses or
// decodes (a few MB at block size 9). Taking them fresh from the system for
// each block costs a page fault per page and, when they go back, a TLB
// flush on every core that runs a thread of the process; taking them from
// malloc would leave them in the arena of each pool thread for good. This
// cache maps them from the system, keeps the released ones for the next
// stream that asks for the same size, and returns them all to the system
// when it is destroyed, so the memory lasts as long as its owner. At most
// as many arrays are kept as were in use at once. Thread-safe; every
// stream attached to it must have ended before it is destroyed.
class Bzip2MemoryCache {
 public:
  Bzip2MemoryCache() = default;
  ~Bzip2MemoryCache();
  Bzip2MemoryCache(const Bzip2MemoryCache&) = delete;
  Bzip2MemoryCache& operator=(const Bzip2MemoryCache&) = delete;

  // Makes `stream` (a bz_stream, before its Init call) allocate here.
  template <typename Stream>
  void attach(Stream& stream) {
    stream.bzalloc = &Bzip2MemoryCache::allocate;
    stream.bzfree = &Bzip2MemoryCache::release;
    stream.opaque = this;
  }

  // libbz2's allocation interface; `self` is the cache.
  static void* allocate(void* self, int items, int size);
  static void release(void* self, void* p);

  // Bytes mapped from the system, in use or kept for reuse.
  std::size_t mapped_bytes() const { return mapped_.load(std::memory_order_relaxed); }
  // Returns the arrays kept for reuse to the system.
  void trim();

 private:
  struct Mapping {
    std::size_t bytes;
    void* base;
  };

  std::mutex mu_;
  std::vector<Mapping> free_;
  std::atomic<std::size_t> mapped_{0};
};

}  // namespace bzdelta
