#include "common/call_context.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "common/platform/platform.h"
#include "common/thread_pool.h"

namespace bzdelta {

namespace {
thread_local CallContext current;
}  // namespace

const CallContext& current_call() noexcept { return current; }

CallScope::CallScope(const CallContext& context) noexcept : saved_(current) { current = context; }

CallScope::~CallScope() { current = saved_; }

void release_mapping(void* data, std::size_t size) noexcept {
  constexpr std::size_t kLarge = std::size_t{64} << 20;
  if (size >= kLarge && call_cancelled()) {
    try {
      // The pages go first, in steps: that holds the address space's lock
      // only briefly and shared, so the process's other threads (the
      // caller's among them) do not wait on it as they would on one long
      // munmap. On the pool's threads, which live as long as the process:
      // a thread started and detached for each release races with its own
      // end in some threading runtimes.
      ThreadPool::shared().submit_outliving([data, size] {
        constexpr std::size_t kStep = std::size_t{32} << 20;
        auto* bytes = static_cast<std::uint8_t*>(data);
        for (std::size_t at = 0; at < size; at += kStep) {
          platform::discard_memory(bytes + at, std::min(kStep, size - at));
        }
        platform::unmap_memory(data, size);
      });
      return;
    } catch (const std::bad_alloc&) {
      // Nothing queued: unmapped here.
    }
  }
  platform::unmap_memory(data, size);
}

}  // namespace bzdelta
