// The platform layer on POSIX systems: processors, limits and the process,
// with the Linux-only calls of posix_features.h where they are built in.
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "common/platform/platform.h"
#include "common/platform/posix_features.h"

#ifdef BZDELTA_HAVE_AFFINITY
#include <sched.h>
#endif

namespace bzdelta::platform {

std::size_t usable_processors() {
#ifdef BZDELTA_HAVE_AFFINITY
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
#endif
  const unsigned hw = std::thread::hardware_concurrency();
  if (hw > 0) return hw;
  return online_processors();
}

std::size_t online_processors() {
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

std::optional<std::size_t> runnable_threads() {
#ifdef BZDELTA_HAVE_PROC_FS
  // The fourth field of /proc/loadavg is "runnable/total", the runnable
  // count taken now (the reader included), not averaged.
  std::FILE* f = std::fopen("/proc/loadavg", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long runnable = 0;
  const int got = std::fscanf(f, "%*f %*f %*f %lu/", &runnable);
  std::fclose(f);
  if (got != 1 || runnable == 0) return std::nullopt;
  return static_cast<std::size_t>(runnable);
#else
  return std::nullopt;
#endif
}

namespace {

// The address space this process has mapped, as the kernel counts it.
std::optional<std::uint64_t> address_space_used(std::uint64_t limit) {
#ifdef BZDELTA_HAVE_PROC_FS
  (void)limit;
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long pages = 0;
  const int got = std::fscanf(f, "%lu", &pages);
  std::fclose(f);
  if (got != 1) return std::nullopt;
  return std::uint64_t{pages} * page_size();
#else
  // No portable call tells; the room left under the limit does: the
  // largest reservation that can still be had (inaccessible, so it commits
  // nothing), found by bisection over page counts.
  const std::uint64_t page = page_size();
  std::uint64_t lo = 0;
  std::uint64_t hi = std::min<std::uint64_t>(limit, SIZE_MAX) / page;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo + 1) / 2;
    const auto bytes = static_cast<std::size_t>(mid * page);
    void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      hi = mid - 1;
    } else {
      ::munmap(p, bytes);
      lo = mid;
    }
  }
  return limit - std::min(limit, lo * page);
#endif
}

}  // namespace

std::optional<AddressSpace> address_space_limit() {
  rlimit as{};
  if (::getrlimit(RLIMIT_AS, &as) != 0 || as.rlim_cur == RLIM_INFINITY) return std::nullopt;
  AddressSpace out;
  out.limit = static_cast<std::uint64_t>(as.rlim_cur);
  const auto used = address_space_used(out.limit);
  if (!used) return std::nullopt;
  out.used = *used;
  out.thread_stack = std::uint64_t{8} << 20;
  rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    out.thread_stack = std::max<std::uint64_t>(stack.rlim_cur, std::uint64_t{1} << 20);
  return out;
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::getpid()); }

// The build keeps the module loaded where the linker can (-z nodelete).
IoResult<void> pin_own_image() { return {}; }

}  // namespace bzdelta::platform
