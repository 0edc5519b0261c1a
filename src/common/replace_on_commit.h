// The replace-on-commit policy of outputs (the atomic outputs): an output
// goes to a temporary file beside its target and replaces the target only
// once complete, and an output that would destroy an input of the same
// operation is told apart before anything is written.
#pragma once

#include <bzdelta/bytes.h>

#include <optional>
#include <span>
#include <string_view>

#include "common/file_io.h"
#include "common/path.h"
#include "common/platform/platform.h"
#include "common/result.h"

namespace bzdelta {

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
  // exist. Fails with the error of creating it. May throw std::bad_alloc.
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
