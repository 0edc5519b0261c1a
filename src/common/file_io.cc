#include "common/file_io.h"

#include <algorithm>
#include <cerrno>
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

IoError nul_in_path_error() {
  return IoError::with_message(IoErrorKind::kInvalidInput,
                               "file name contained an unexpected NUL byte");
}

IoResult<FileDescriptor> own_descriptor(IoResult<int> opened) {
  if (!opened) return Err(std::move(opened).error());
  return FileDescriptor(*opened);
}

IoResult<FileDescriptor> open_for_reading(const PathString& path) {
  if (path.find('\0') != PathString::npos) return Err(nul_in_path_error());
  return own_descriptor(platform::open_for_reading(path));
}

IoResult<FileDescriptor> open_for_writing(const PathString& path) {
  if (path.find('\0') != PathString::npos) return Err(nul_in_path_error());
  return own_descriptor(platform::open_for_writing(path));
}

IoResult<std::size_t> read_some(int fd, std::uint8_t* dst, std::size_t size) {
  return platform::read_some(fd, dst, size);
}

std::uint64_t reported_size(int fd) {
  const auto st = platform::status(fd);
  return st ? st->size : 0;
}

IoResult<void> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    BZDELTA_ASSIGN_OR_RETURN(const std::size_t n, platform::write_some(fd, data));
    if (n == 0) {
      return Err(IoError::with_message(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    data = data.subspan(n);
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
  static constexpr std::size_t kPiece = std::size_t{4} << 20;
  if (pool == nullptr || pool->size() < 2 || buf.size() < 2 * kPiece) return;
  const std::size_t pieces = std::min(pool->size(), buf.size() / kPiece);
  try {
    // In steps, so that a cancelled call stops within one.
    parallel_for(*pool, buf.size(), pieces, [&buf](std::size_t, std::size_t from, std::size_t to) {
      for (std::size_t at = from; at < to && !call_cancelled(); at += std::min(kPiece, to - at)) {
        buf.prefault(at, at + std::min(kPiece, to - at));
      }
    });
  } catch (const std::bad_alloc&) {
    // Only a hint; what was started has run.
  }
}

constexpr std::size_t kReadStep = std::size_t{32} << 20;

template <class Buffer>
IoResult<void> read_opened_into(FileDescriptor fd, Buffer& buf, ThreadPool* pool) {
  const auto st = platform::status(fd.get());
  if (st && st->kind == platform::FileKind::kRegular && st->size > 0) {
    if (st->size > SIZE_MAX || !try_resize(buf, static_cast<std::size_t>(st->size)))
      return Err(IoError::out_of_memory());
    prefault(buf, pool);
  }

  std::size_t filled = 0;
  for (;;) {
    if (filled == buf.size()) {
      // The buffer is full: probe for more before growing, so that a file
      // whose size was known costs exactly one allocation.
      std::uint8_t probe[8192];
      BZDELTA_ASSIGN_OR_RETURN(auto got, read_some(fd.get(), probe, sizeof probe));
      if (got == 0) break;
      std::size_t want = std::max(buf.size() * 2, filled + got);
      if (!try_resize(buf, want)) return Err(IoError::out_of_memory());
      std::copy(probe, probe + got, buf.data() + filled);
      filled += got;
      continue;
    }
    // At most kReadStep at a time, so that a cancelled call stops soon.
    BZ_RETURN_IF_CANCELLED();
    BZDELTA_ASSIGN_OR_RETURN(auto got, read_some(fd.get(), buf.data() + filled,
                                                 std::min(buf.size() - filled, kReadStep)));
    if (got == 0) break;
    filled += got;
  }
  shrink(buf, filled);
  return {};
}

template <class Buffer>
IoResult<void> read_file_into(const PathString& path, Buffer& buf, ThreadPool* pool) {
  BZDELTA_ASSIGN_OR_RETURN(auto opened, open_for_reading(path));
  return read_opened_into(std::move(opened), buf, pool);
}

}  // namespace

IoResult<Bytes> read_whole_file(const PathString& path) {
  Bytes buf;
  BZDELTA_TRY(read_file_into(path, buf, nullptr));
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
  BZDELTA_ASSIGN_OR_RETURN(auto opened, open_for_writing(path));
  return write_all(opened.get(), data);
}

IoResult<void> write_whole_file(const PathString& path, std::span<const ByteView> pieces) {
  BZDELTA_ASSIGN_OR_RETURN(auto opened, open_for_writing(path));
  return write_all(opened.get(), pieces);
}

IoResult<void> write_all(int fd, std::span<const ByteView> pieces) {
  // Each call passes as many of the bytes still to be written as one
  // gathered write takes; a short write resumes inside its piece.
  std::size_t first = 0;
  std::size_t skip = 0;  // bytes of pieces[first] already written
  while (first < pieces.size()) {
    if (pieces[first].size() == skip) {
      ++first;
      skip = 0;
      continue;
    }
    ByteView batch[platform::kMaxGatheredPieces];
    std::size_t count = 0;
    for (std::size_t i = first; i < pieces.size() && count < platform::kMaxGatheredPieces; ++i)
      batch[count++] = i == first ? pieces[i].subspan(skip) : pieces[i];
    BZDELTA_ASSIGN_OR_RETURN(const std::size_t n,
                             platform::write_gathered(fd, std::span<const ByteView>(batch, count)));
    if (n == 0) {
      return Err(IoError::with_message(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    std::size_t left = n;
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
