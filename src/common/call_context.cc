#include "common/call_context.h"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>

#include "common/platform/platform.h"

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
      // munmap.
      std::thread([data, size] {
        constexpr std::size_t kStep = std::size_t{32} << 20;
        auto* bytes = static_cast<std::uint8_t*>(data);
        for (std::size_t at = 0; at < size; at += kStep) {
          platform::discard_memory(bytes + at, std::min(kStep, size - at));
        }
        platform::unmap_memory(data, size);
      }).detach();
      return;
    } catch (const std::system_error&) {
      // No thread to spare: unmapped here.
    }
  }
  platform::unmap_memory(data, size);
}

}  // namespace bzdelta
