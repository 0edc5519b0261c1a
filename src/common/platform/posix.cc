// The platform layer on POSIX systems: Linux, macOS, the BSDs.
//
// What only Linux has is an optional feature, each behind one macro, all on
// by default on Linux and all off with BZDELTA_PORTABLE_POSIX (the CMake
// option of the same name), the configuration other systems get:
//   BZDELTA_HAVE_AFFINITY       sched_getaffinity(): the processors this
//                               process may use (else the online count)
//   BZDELTA_HAVE_PROC_FS        /proc/loadavg and /proc/self/statm: the
//                               runnable threads (else unknown), the
//                               address space in use (else measured as the
//                               largest reservation still to be had)
//   BZDELTA_HAVE_MREMAP         mremap(): a mapping grows in place or moves
//                               without copying (else map, copy, unmap)
//   BZDELTA_HAVE_MADVISE_LINUX  MADV_POPULATE_WRITE and MADV_HUGEPAGE hints,
//                               MADV_DONTNEED to give pages back early
//   BZDELTA_HAVE_MAP_NORESERVE  MAP_NORESERVE for lazily committed mappings
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <thread>

#include "common/platform/platform.h"

#if defined(__linux__) && !defined(BZDELTA_PORTABLE_POSIX)
#define BZDELTA_HAVE_AFFINITY 1
#define BZDELTA_HAVE_PROC_FS 1
#define BZDELTA_HAVE_MREMAP 1
#define BZDELTA_HAVE_MADVISE_LINUX 1
#define BZDELTA_HAVE_MAP_NORESERVE 1
#endif

#ifdef BZDELTA_HAVE_AFFINITY
#include <sched.h>
#endif

namespace bzdelta::platform {

namespace {

IoResult<int> open_path(const PathString& path, int flags, mode_t mode) {
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Err(IoError::last_os());
  }
}

FileKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  return FileKind::kOther;
}

FileStatus status_of(const struct stat& st) {
  FileStatus out;
  out.kind = kind_of(st.st_mode);
  out.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  out.identity.volume = static_cast<std::uint64_t>(st.st_dev);
  out.identity.object_low = static_cast<std::uint64_t>(st.st_ino);
  out.permissions.bits = static_cast<std::uint32_t>(st.st_mode & 07777);
  out.permissions.owner = static_cast<std::int64_t>(st.st_uid);
  out.permissions.group = static_cast<std::int64_t>(st.st_gid);
  return out;
}

}  // namespace

// --- Files ------------------------------------------------------------------

void close_file(int fd) {
  // close() is not retried on EINTR: on Linux the descriptor is gone either
  // way, and elsewhere a retry could close a descriptor another thread just
  // opened.
  if (fd >= 0) ::close(fd);
}

IoResult<int> open_for_reading(const PathString& path) { return open_path(path, O_RDONLY, 0); }

IoResult<int> open_for_writing(const PathString& path) {
  return open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

IoResult<int> create_exclusive(const PathString& path, bool owner_only) {
  return open_path(path, O_WRONLY | O_CREAT | O_EXCL, owner_only ? 0600 : 0666);
}

IoResult<int> duplicate(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Err(IoError::last_os());
  return copy;
}

IoResult<std::size_t> read_some(int fd, std::uint8_t* dst, std::size_t size) {
  size = std::min<std::size_t>(size, SSIZE_MAX);
  for (;;) {
    const ssize_t n = ::read(fd, dst, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(IoError::last_os());
  }
}

IoResult<std::size_t> read_interruptible(int fd, std::uint8_t* dst, std::size_t size) {
  const ssize_t n = ::read(fd, dst, std::min<std::size_t>(size, SSIZE_MAX));
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EINTR) return Err(IoError::kind_only(IoErrorKind::kInterrupted));
  return Err(IoError::last_os());
}

namespace {

// The stop signals' state, touched only by the handler: the caller's
// handler, the first stop signal and when it came.
void (*stop_handler)(int) = nullptr;
volatile sig_atomic_t first_stop = 0;
std::int64_t first_stop_ns = 0;

// The same signal again within this long of the first is the same stop
// delivered twice (a terminal's Ctrl-C reaching both a wrapper, which
// passes it on, and this process), not a second one.
constexpr std::int64_t kRepeatWindowNs = 250'000'000;

std::int64_t monotonic_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

extern "C" void on_stop(int signo) {
  if (first_stop == 0) {
    first_stop = signo;
    first_stop_ns = monotonic_ns();
    stop_handler(signo);
    return;
  }
  if (signo == first_stop && monotonic_ns() - first_stop_ns < kRepeatWindowNs) return;
  // A second stop ends the process as the signal does by default.
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

void on_stop_signal(void (*handler)(int)) {
  stop_handler = handler;
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signo);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the process was started with ignored (a background job of
    // a shell, nohup) stays ignored.
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaction(signo, &action, nullptr);
  }
}

IoResult<std::size_t> read_at(int fd, std::uint8_t* dst, std::size_t size, std::uint64_t offset) {
  size = std::min<std::size_t>(size, SSIZE_MAX);
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
    return Err(IoError::os(EINVAL));
  for (;;) {
    const ssize_t n = ::pread(fd, dst, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(IoError::last_os());
  }
}

IoResult<std::size_t> write_some(int fd, ByteView data) {
  const std::size_t size = std::min<std::size_t>(data.size(), SSIZE_MAX);
  for (;;) {
    const ssize_t n = ::write(fd, data.data(), size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(IoError::last_os());
  }
}

IoResult<std::size_t> write_gathered(int fd, std::span<const ByteView> pieces) {
  static_assert(kMaxGatheredPieces <= 1024, "IOV_MAX is 1024 on Linux and the BSDs");
  iovec iov[kMaxGatheredPieces];
  int count = 0;
  std::size_t bytes = 0;
  for (const ByteView& piece : pieces) {
    if (count == static_cast<int>(kMaxGatheredPieces)) break;
    std::size_t len = piece.size();
    if (len > static_cast<std::size_t>(SSIZE_MAX) - bytes) len = SSIZE_MAX - bytes;
    if (len == 0) {
      if (piece.empty()) continue;
      break;  // the call's byte count is full
    }
    iov[count].iov_base = const_cast<std::uint8_t*>(piece.data());
    iov[count].iov_len = len;
    ++count;
    bytes += len;
  }
  if (count == 0) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::writev(fd, iov, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(IoError::last_os());
  }
}

IoResult<void> sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return Err(IoError::last_os());
  }
  return {};
}

IoResult<void> close_checked(int fd) {
  // EINTR from close() still closed the descriptor.
  if (::close(fd) != 0 && errno != EINTR) return Err(IoError::last_os());
  return {};
}

std::optional<FileStatus> status(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return status_of(st);
}

std::optional<FileStatus> status(const PathString& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return status_of(st);
}

bool is_symbolic_link(const PathString& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<PathString> read_link(const PathString& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  try {
    // st_size is the text's length, or 0 where the file system does not
    // tell; a text that fills the buffer may have grown since.
    std::string text(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= text.size()) return std::nullopt;
    text.resize(static_cast<std::size_t>(n));
    return text;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<PathString> resolve_path(const PathString& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::optional<PathString> out;
  try {
    out = PathString(resolved);
  } catch (...) {
    // Out of memory: as if it could not be resolved.
  }
  std::free(resolved);
  return out;
}

IoResult<void> truncate_to_empty(int fd) {
  while (::ftruncate(fd, 0) != 0) {
    if (errno != EINTR) return Err(IoError::last_os());
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) return Err(IoError::last_os());
  return {};
}

IoResult<void> check_writable(const PathString& path) {
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return Err(IoError::last_os());
  return {};
}

IoResult<void> apply_permissions(int fd, const Permissions& from) {
  // The owner first: changing it may clear the set-user-ID and set-group-ID
  // bits. Only a privileged process may give the file away, so a refusal
  // keeps this process's ownership.
  struct stat own;
  if (from.owner >= 0 && from.group >= 0 && ::fstat(fd, &own) == 0 &&
      (static_cast<std::int64_t>(own.st_uid) != from.owner ||
       static_cast<std::int64_t>(own.st_gid) != from.group))
    (void)::fchown(fd, static_cast<uid_t>(from.owner), static_cast<gid_t>(from.group));
  if (::fchmod(fd, static_cast<mode_t>(from.bits & 07777)) != 0) return Err(IoError::last_os());
  return {};
}

IoResult<void> rename_over(const PathString& from, const PathString& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(IoError::last_os());
  return {};
}

void remove_quietly(const PathString& path) {
  while (::unlink(path.c_str()) != 0 && errno == EINTR) {
  }
}

void sync_folder(const PathString& folder) {
  auto dir = open_path(folder, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return;
  (void)sync(*dir);
  close_file(*dir);
}

bool is_separator(char c) { return c == '/'; }

// --- Memory -----------------------------------------------------------------

std::size_t page_size() {
  static const std::size_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<std::size_t>(n) : std::size_t{4096};
  }();
  return size;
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
  if (kept_bytes >= old_bytes) return false;
  return ::munmap(static_cast<std::uint8_t*>(p) + kept_bytes, old_bytes - kept_bytes) == 0;
}

void populate_memory(void* p, std::size_t bytes) {
#if defined(BZDELTA_HAVE_MADVISE_LINUX) && defined(MADV_POPULATE_WRITE)
  // madvise() takes a page-aligned start.
  const std::size_t page = page_size();
  const auto start = reinterpret_cast<std::uintptr_t>(p);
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

// --- Processors and limits --------------------------------------------------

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

// --- The terminal -----------------------------------------------------------

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<int> terminal_columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return static_cast<int>(ws.ws_col);
  return std::nullopt;
}

// --- Error texts ------------------------------------------------------------

namespace {

// strerror_r has two signatures (XSI and GNU); these overloads accept
// either result.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* s, const char*) { return s; }

}  // namespace

std::string error_text(int errno_value) {
  char buf[256] = {0};
  const char* text = strerror_result(::strerror_r(errno_value, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(errno_value);
  return text;
}

// --- The command line ------------------------------------------------------

std::optional<std::vector<std::string>> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void use_utf8_output() {}

}  // namespace bzdelta::platform
