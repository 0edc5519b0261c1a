#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>
#include <stdexcept>

#include "common/growable_bytes.h"
#include "common/thread_pool.h"

namespace bzdelta {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileDescriptor::reset() {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoError nul_in_path_error() {
  return IoError::with_message(IoErrorKind::kInvalidInput,
                               "file name contained an unexpected NUL byte");
}

namespace {

IoResult<FileDescriptor> open_path(const PathString& path, int flags, mode_t mode) {
  if (path.find('\0') != PathString::npos) return Err(nul_in_path_error());
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return FileDescriptor(fd);
    if (errno != EINTR) return Err(IoError::last_os());
  }
}

}  // namespace

IoResult<FileDescriptor> open_for_reading(const PathString& path) {
  return open_path(path, O_RDONLY, 0);
}

IoResult<FileDescriptor> open_for_writing(const PathString& path) {
  return open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

IoResult<std::size_t> read_some(int fd, std::uint8_t* dst, std::size_t size) {
  size = std::min<std::size_t>(size, SSIZE_MAX);
  for (;;) {
    ssize_t n = ::read(fd, dst, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(IoError::last_os());
  }
}

IoResult<void> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    std::size_t chunk = std::min<std::size_t>(data.size(), SSIZE_MAX);
    ssize_t n = ::write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os());
    }
    if (n == 0) {
      return Err(IoError::with_message(IoErrorKind::kWriteZero,
                                       "failed to write whole buffer"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The buffer operations read_file_into needs, for both buffer types.
// Grows `buf` to at least `size` bytes; false when memory cannot be had.
bool try_resize(Bytes& buf, std::size_t size) {
  try {
    buf.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

bool try_resize(GrowableBytes& buf, std::size_t size) {
  if (!buf.reserve(size)) return false;
  buf.set_size(size);
  return true;
}

void shrink(Bytes& buf, std::size_t size) { buf.resize(size); }
void shrink(GrowableBytes& buf, std::size_t size) { buf.set_size(size); }

// Faulting pages in costs more than copying into them; on several threads
// it takes a fraction of the time.
void prefault(Bytes&, ThreadPool*) {}
void prefault(GrowableBytes& buf, ThreadPool* pool) {
  constexpr std::size_t kPiece = std::size_t{4} << 20;
  if (pool == nullptr || pool->size() < 2 || buf.size() < 2 * kPiece) return;
  const std::size_t pieces = std::min(pool->size(), buf.size() / kPiece);
  const std::size_t step = (buf.size() + pieces - 1) / pieces;
  try {
    TaskGroup group(*pool);
    for (std::size_t from = 0; from < buf.size(); from += step) {
      const std::size_t to = std::min(buf.size(), from + step);
      group.run([&buf, from, to] { buf.prefault(from, to); });
    }
  } catch (const std::bad_alloc&) {
    // Only a hint; the group has waited for what it started.
  }
}

template <class Buffer>
IoResult<void> read_opened_into(FileDescriptor fd, Buffer& buf, ThreadPool* pool) {
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (!try_resize(buf, static_cast<std::size_t>(st.st_size)))
      return Err(IoError::out_of_memory());
    prefault(buf, pool);
  }

  std::size_t filled = 0;
  for (;;) {
    if (filled == buf.size()) {
      // The buffer is full: probe for more before growing, so that a file
      // whose size was known costs exactly one allocation.
      std::uint8_t probe[8192];
      auto got = read_some(fd.get(), probe, sizeof probe);
      if (!got) return Err(std::move(got).error());
      if (*got == 0) break;
      std::size_t want = std::max(buf.size() * 2, filled + *got);
      if (!try_resize(buf, want)) return Err(IoError::out_of_memory());
      std::copy(probe, probe + *got, buf.data() + filled);
      filled += *got;
      continue;
    }
    auto got = read_some(fd.get(), buf.data() + filled, buf.size() - filled);
    if (!got) return Err(std::move(got).error());
    if (*got == 0) break;
    filled += *got;
  }
  shrink(buf, filled);
  return {};
}

template <class Buffer>
IoResult<void> read_file_into(const PathString& path, Buffer& buf, ThreadPool* pool) {
  auto opened = open_for_reading(path);
  if (!opened) return Err(std::move(opened).error());
  return read_opened_into(std::move(opened).value(), buf, pool);
}

}  // namespace

IoResult<Bytes> read_whole_file(const PathString& path) {
  Bytes buf;
  BZ_TRY(read_file_into(path, buf, nullptr));
  return buf;
}

IoResult<void> read_whole_file(const PathString& path, GrowableBytes& out, ThreadPool* pool) {
  out.release();
  auto read = read_file_into(path, out, pool);
  if (!read) out.release();
  return read;
}

IoResult<void> read_whole_file(FileDescriptor fd, GrowableBytes& out, ThreadPool* pool) {
  out.release();
  auto read = read_opened_into(std::move(fd), out, pool);
  if (!read) out.release();
  return read;
}

IoResult<void> write_whole_file(const PathString& path, ByteView data) {
  auto opened = open_for_writing(path);
  if (!opened) return Err(std::move(opened).error());
  return write_all(opened->get(), data);
}

IoResult<void> write_whole_file(const PathString& path, std::span<const ByteView> pieces) {
  auto opened = open_for_writing(path);
  if (!opened) return Err(std::move(opened).error());
  // Each call passes as many of the bytes still to be written as one
  // writev() takes; a short write resumes inside its piece.
  constexpr std::size_t kMaxPieces = 1024;  // IOV_MAX on Linux
  std::size_t first = 0;
  std::size_t skip = 0;  // bytes of pieces[first] already written
  while (first < pieces.size()) {
    if (pieces[first].size() == skip) {
      ++first;
      skip = 0;
      continue;
    }
    iovec iov[kMaxPieces];
    int count = 0;
    std::size_t bytes = 0;
    for (std::size_t i = first; i < pieces.size() && count < static_cast<int>(kMaxPieces); ++i) {
      const std::size_t from = i == first ? skip : 0;
      std::size_t len = pieces[i].size() - from;
      if (len > static_cast<std::size_t>(SSIZE_MAX) - bytes) len = SSIZE_MAX - bytes;
      if (len == 0) break;
      iov[count].iov_base = const_cast<std::uint8_t*>(pieces[i].data() + from);
      iov[count].iov_len = len;
      ++count;
      bytes += len;
    }
    ssize_t n = ::writev(opened->get(), iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os());
    }
    if (n == 0) {
      return Err(IoError::with_message(IoErrorKind::kWriteZero,
                                       "failed to write whole buffer"));
    }
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t rest = pieces[first].size() - skip;
      if (left < rest) {
        skip += left;
        left = 0;
      } else {
        left -= rest;
        ++first;
        skip = 0;
      }
    }
  }
  return {};
}

}  // namespace bzdelta
