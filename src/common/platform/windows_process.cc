// The platform layer on Windows: processors, limits and the process.
#include <windows.h>

#include <bit>
#include <cstdint>

#include "common/platform/platform.h"
#include "common/platform/windows_errors.h"

namespace bzdelta::platform {

std::size_t usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    const int n = std::popcount(static_cast<std::uint64_t>(process_mask));
    // A process of a machine with several processor groups reports the
    // mask of one group; it may use them all unless it was restricted.
    if (process_mask == system_mask) {
      const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
      if (all > static_cast<DWORD>(n)) return all;
    }
    return static_cast<std::size_t>(n);
  }
  return online_processors();
}

std::size_t online_processors() {
  const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return all > 0 ? all : 1;
}

std::optional<std::size_t> runnable_threads() { return std::nullopt; }

std::optional<AddressSpace> address_space_limit() {
  // A 64-bit process has no address-space limit of its own to stay under.
  return std::nullopt;
}

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

IoResult<void> pin_own_image() {
  // Any address inside the image names it: this object's, which the image
  // that runs this code holds. A pinned module stays loaded whatever
  // FreeLibrary calls follow, until the process ends.
  static const char anchor = 0;
  HMODULE image = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&anchor), &image)) {
    return Err(last_windows_error());
  }
  return {};
}

}  // namespace bzdelta::platform
