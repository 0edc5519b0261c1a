// Whole-file I/O over the platform layer's descriptors. Every open uses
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

// An input file of an operation, as opened: the path it was opened by and,
// when the system told it, the file's identity.
struct InputFile {
  std::string_view path;
  std::optional<platform::FileIdentity> identity;

  // `fd` is the input opened from `path`.
  static InputFile opened(std::string_view path, int fd);
};

// Whether writing an output at `path` would destroy one of `inputs`: the
// path is one of theirs, or it names an existing regular file with the
// identity (device and inode) of one of them (through a symbolic link or another
// hard link too). An existing output that is not a regular file (a device,
// a FIFO, a directory) never counts: it is written or refused in place.
bool names_an_input(const PathString& path, std::span<const InputFile> inputs);
// The same for an output already open as `fd` (standard output, redirected
// by a shell): whether it is the regular file of one of `inputs`.
bool holds_an_input(int fd, std::span<const InputFile> inputs);

// Whether an output at `path` can be written through a ReplacingOutput:
// nothing exists there yet, or a regular file does (through symbolic links
// too). A path whose status cannot be told counts as one with nothing
// there: creating the temporary file then fails as opening it would. A device, a FIFO or a
// directory at the path cannot be replaced by a file without destroying what it is; such an output
// is written or refused in place.
bool can_be_replaced(const PathString& path);

// The output that replaces the file at a path only once it is complete:
// the bytes go to a temporary file created exclusively in the same folder,
// named ".NAME.bzdelta-XXXXXXXX" (NAME the target's file name, X a letter or
// digit), and commit() renames it over the target. A symbolic link at the
// path is followed, so the file it points to is replaced and the link kept;
// a link whose file does not exist yet creates that file, as opening the
// link for writing would.
// Until commit() has succeeded the target is untouched, and the destructor
// removes the temporary file.
class ReplacingOutput {
 public:
  // Creates the temporary file next to the target `path`, which need not
  // exist. Fails with the error of creating it.
  static IoResult<ReplacingOutput> create(const PathString& path);

  ReplacingOutput(ReplacingOutput&& other) noexcept;
  ReplacingOutput& operator=(ReplacingOutput&&) = delete;
  ReplacingOutput(const ReplacingOutput&) = delete;
  ReplacingOutput& operator=(const ReplacingOutput&) = delete;
  // Removes the temporary file unless commit() succeeded.
  ~ReplacingOutput();

  // The temporary file, open for writing.
  int fd() const { return file_.get(); }
  // A second descriptor of the temporary file (close-on-exec) for a writer
  // that takes ownership of one; it must be closed before commit().
  IoResult<FileDescriptor> duplicate() const;
  // The temporary file's path.
  const PathString& temporary_path() const { return temporary_; }

  // Gives the temporary file the target's permission bits (and, where
  // allowed, its owner), flushes it to stable storage, closes it and
  // renames it over the target. On failure the temporary file is removed
  // and the target left as it was. Called at most once.
  IoResult<void> commit();

 private:
  ReplacingOutput(FileDescriptor file, PathString target, PathString temporary,
                  std::optional<platform::Permissions> target_permissions);

  FileDescriptor file_;
  PathString target_;
  PathString temporary_;
  // The target's, when it existed at create().
  std::optional<platform::Permissions> target_permissions_;
  bool done_ = false;  // committed, or removed
};

// Writes `data` as the whole new contents of `path` through a
// ReplacingOutput: on any failure the file at `path` is left as it was.
IoResult<void> replace_whole_file(const PathString& path, ByteView data);
IoResult<void> replace_whole_file(const PathString& path, std::span<const ByteView> pieces);

}  // namespace bzdelta
