// Whole-file I/O over the platform layer's descriptors (outputs that
// replace a file only once complete: replace_on_commit.h). Every open uses
// close-on-exec, every call interrupted by a signal is repeated, and a path
// holding a NUL byte fails with "file name contained an unexpected NUL byte"
// before any system call is made.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "common/path.h"
#include "common/platform/platform.h"
#include "common/result.h"

namespace bzdelta {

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
  void reset() { platform::close_file(std::exchange(fd_, -1)); }

 private:
  int fd_ = -1;
};

// The error for a path with an embedded NUL byte.
IoError nul_in_path_error();

// The descriptor that a platform call opened, owned; or its error.
IoResult<FileDescriptor> own_descriptor(IoResult<int> opened);

// Opens for reading only.
IoResult<FileDescriptor> open_for_reading(const PathString& path);

// Opens write-only, creating (mode 0666 less the umask) or truncating.
IoResult<FileDescriptor> open_for_writing(const PathString& path);

// One read of up to `size` bytes; 0 at end of file. EINTR is repeated.
IoResult<std::size_t> read_some(int fd, std::uint8_t* dst, std::size_t size);

// The size the system reports for the open file `fd`: its length for a
// regular file, 0 for a pipe or when it cannot tell.
std::uint64_t reported_size(int fd);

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

// The same for data held in pieces, written in order as one file with as
// few writev() calls as they take.
IoResult<void> write_all(int fd, std::span<const ByteView> pieces);

// Creates or truncates `path` and writes `data` to it; the close result is
// ignored and nothing is flushed to stable storage.
IoResult<void> write_whole_file(const PathString& path, ByteView data);
// The same for data held in pieces, written in order as one file.
IoResult<void> write_whole_file(const PathString& path, std::span<const ByteView> pieces);

}  // namespace bzdelta
