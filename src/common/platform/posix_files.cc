// The platform layer on POSIX systems (Linux, macOS, the BSDs): files.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "common/platform/platform.h"

namespace bzdelta::platform {

namespace {

// Wraps POSIX descriptor and path calls, turning errno into an IoResult error, or into an empty
// optional or false where the reason is dropped. Functions that open a path go through open_path,
// which adds O_CLOEXEC and starts over after EINTR. Reads and writes also start over after EINTR
// but stop at the first call that succeeds, so they may move fewer bytes than asked and the caller
// goes on from there. Descriptors are plain integers that the caller owns and must close.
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
  // The mask drops the file type, which kind already holds, and keeps the permission, set-ID and
  // sticky bits: st_mode 0100644 becomes 0644.
  out.permissions.bits = static_cast<std::uint32_t>(st.st_mode & 07777);
  out.permissions.owner = static_cast<std::int64_t>(st.st_uid);
  out.permissions.group = static_cast<std::int64_t>(st.st_gid);
  return out;
}

}  // namespace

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
  // The copy shares its file position with fd. Setting close-on-exec in the same call leaves no
  // moment in which another thread's exec could leak it.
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

IoResult<std::size_t> read_at(int fd, std::uint8_t* dst, std::size_t size, std::uint64_t offset) {
  size = std::min<std::size_t>(size, SSIZE_MAX);
  // Past this limit the cast to off_t below would not keep the value, so the offset is refused
  // before the kernel sees it.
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

// Sends up to kMaxGatheredPieces pieces in order with one writev(). The count returned may end
// inside a piece or leave later ones out, so the caller must work out where to resume.
IoResult<std::size_t> write_gathered(int fd, std::span<const ByteView> pieces) {
  static_assert(kMaxGatheredPieces <= 1024, "IOV_MAX is 1024 on Linux and the BSDs");
  iovec iov[kMaxGatheredPieces];
  int count = 0;
  std::size_t bytes = 0;
  for (const ByteView& piece : pieces) {
    if (count == static_cast<int>(kMaxGatheredPieces)) break;
    std::size_t len = piece.size();
    // Keeps the sum within SSIZE_MAX, beyond which writev() fails with EINVAL. With 10 bytes of
    // room left, a piece of 100 is cut to 10, and the next non-empty piece gets 0 and ends the
    // loop.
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
  // Without a non-empty piece there is nothing to send, and writev() may reject a count of 0.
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
  // stat() follows links, so this describes the target and is empty for a dangling link;
  // is_symbolic_link() and read_link() use lstat() to see the link itself.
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
    // readlink() cuts a long text without notice, hence the spare byte: a length of 5 gives a
    // buffer of 6, where 5 bytes are accepted and 6 are refused.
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
  // An exception must not skip the free() below, since realpath() allocated the text with
  // malloc().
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
  // ftruncate() leaves the position alone; without the seek the next write could land at the old
  // offset, with a gap of zeros before it.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Err(IoError::last_os());
  return {};
}

IoResult<void> check_writable(const PathString& path) {
  // AT_EACCESS tests with the effective user and group, as open() would, not the real ones.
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
  // A rename is sure to outlast a crash only once its folder is synced too. Failures here are
  // dropped.
  auto dir = open_path(folder, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return;
  (void)sync(*dir);
  close_file(*dir);
}

bool is_separator(char c) { return c == '/'; }

}  // namespace bzdelta::platform
