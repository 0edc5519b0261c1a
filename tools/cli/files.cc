#include "files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>

#include "common/platform/platform.h"

namespace bzdelta::cli {

namespace {

// Owns a descriptor of the platform layer.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) platform::close_file(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

IoError nul_in_path() {
  return IoError::with_message(IoErrorKind::kInvalidInput,
                               "file name contained an unexpected NUL byte");
}

bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// A name for a temporary file that no other call of this process gives.
std::string temporary_suffix() {
  static std::atomic<unsigned> counter{0};
  static constexpr char kDigits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t v =
      platform::process_id() * 0x9E3779B97F4A7C15ULL ^
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
      (std::uint64_t{counter.fetch_add(1)} << 40);
  std::string out;
  for (int i = 0; i < 8; ++i, v /= 36) out += kDigits[v % 36];
  return out;
}

}  // namespace

IoResult<Bytes> read_all(int fd, const CancelToken& cancel) {
  Bytes out;
  try {
    const auto st = platform::status(fd);
    if (st && st->kind == platform::FileKind::kRegular && st->size > 0) {
      out.reserve(static_cast<std::size_t>(st->size));
    }
    std::size_t used = 0;
    for (;;) {
      if (cancel.cancelled()) return Err(IoError::kind_only(IoErrorKind::kCancelled));
      if (out.size() - used < 65536) out.resize(used + std::max<std::size_t>(65536, used));
      auto n = platform::read_interruptible(fd, out.data() + used, out.size() - used);
      if (!n && n.error().kind() == IoErrorKind::kInterrupted) continue;
      if (!n) return Err(std::move(n).error());
      if (*n == 0) break;
      used += *n;
    }
    out.resize(used);
  } catch (const std::bad_alloc&) {
    return Err(IoError::out_of_memory());
  }
  return out;
}

IoResult<Bytes> read_path(const std::string& path, const CancelToken& cancel) {
  if (has_nul(path)) return Err(nul_in_path());
  auto fd = platform::open_for_reading(path);
  if (!fd) return Err(std::move(fd).error());
  Fd owner(*fd);
  return read_all(*fd, cancel);
}

IoResult<void> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    auto n = platform::write_some(fd, data);
    if (!n) return Err(std::move(n).error());
    if (*n == 0) {
      return Err(IoError::with_message(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    data = data.subspan(*n);
  }
  return {};
}

IoResult<void> write_atomically(const std::string& target, ByteView data) {
  if (has_nul(target)) return Err(nul_in_path());
  // A symbolic link is followed, as the engine's own outputs do: the file it
  // names is replaced and the link kept.
  std::string path = target;
  if (platform::is_symbolic_link(target)) {
    if (auto real = platform::resolve_path(target)) path = *real;
  }
  std::size_t slash = std::string::npos;
  for (std::size_t i = path.size(); i-- > 0;) {
    if (platform::is_separator(path[i])) {
      slash = i;
      break;
    }
  }
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const auto existing = platform::status(path);

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    temporary = folder + "." + name + ".bzdelta-" + temporary_suffix();
    auto created = platform::create_exclusive(temporary, existing.has_value());
    if (created) {
      fd = *created;
    } else if (created.error().os_error() != EEXIST || attempt == 100) {
      return Err(std::move(created).error());
    }
  }
  Fd owner(fd);
  struct Remove {
    const std::string& path;
    bool keep = false;
    ~Remove() {
      if (!keep) platform::remove_quietly(path);
    }
  } remove{temporary};

  if (existing) {
    if (auto given = platform::apply_permissions(fd, existing->permissions); !given) return given;
  }
  if (auto written = write_all(fd, data); !written) return written;
  if (auto synced = platform::sync(fd); !synced) return synced;
  owner.fd = -1;
  if (auto closed = platform::close_checked(fd); !closed) return closed;
  if (auto renamed = platform::rename_over(temporary, path); !renamed) return renamed;
  remove.keep = true;
  platform::sync_folder(folder.empty() ? "." : folder);
  return {};
}

std::optional<FileId> id_of_path(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  const auto st = platform::status(path);
  if (!st) return std::nullopt;
  return FileId{st->identity};
}

std::optional<FileId> id_of_fd(int fd) {
  const auto st = platform::status(fd);
  if (!st) return std::nullopt;
  return FileId{st->identity};
}

}  // namespace bzdelta::cli
