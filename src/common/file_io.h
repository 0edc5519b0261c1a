// Whole-file I/O over POSIX descriptors. Every open uses close-on-exec, every
// call interrupted by a signal is repeated, and a path holding a NUL byte
// fails with "file name contained an unexpected NUL byte" before any
// system call is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/io_error.h"
#include "common/path.h"

namespace bzdelta {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Owns one file descriptor; closing errors are ignored.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The error for a path with an embedded NUL byte.
IoError nul_in_path_error();

// Opens for reading only.
IoResult<FileDescriptor> open_for_reading(const PathString& path);

// Opens write-only, creating (mode 0666 less the umask) or truncating.
IoResult<FileDescriptor> open_for_writing(const PathString& path);

// One read of up to `size` bytes; 0 at end of file. EINTR is repeated.
IoResult<std::size_t> read_some(int fd, std::uint8_t* dst, std::size_t size);

// Writes all of `data`; a write that accepts 0 bytes fails with
// "failed to write whole buffer".
IoResult<void> write_all(int fd, ByteView data);

// Reads a whole file into one buffer sized from the file's length; a buffer
// that cannot be had gives "out of memory". The file is closed before return.
IoResult<Bytes> read_whole_file(const PathString& path);

// The same into `out` (emptied first), whose memory is not zero-filled
// before the file's bytes land in it. On failure `out` is left empty. With
// `pool`, a large buffer's pages are faulted in on the pool's threads before
// the file is read into it (the reads themselves are the same).
class GrowableBytes;
class ThreadPool;
IoResult<void> read_whole_file(const PathString& path, GrowableBytes& out,
                               ThreadPool* pool = nullptr);
// The same from a file already opened for reading, which is closed before
// return.
IoResult<void> read_whole_file(FileDescriptor fd, GrowableBytes& out, ThreadPool* pool = nullptr);

// Creates or truncates `path` and writes `data` to it; the close result is
// ignored and nothing is flushed to stable storage.
IoResult<void> write_whole_file(const PathString& path, ByteView data);
// The same for data held in pieces, written in order as one file.
IoResult<void> write_whole_file(const PathString& path, std::span<const ByteView> pieces);

}  // namespace bzdelta
