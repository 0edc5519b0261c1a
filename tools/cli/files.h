// The command-line tool's own file handling, for what goes through memory:
// standard input and output, an output written atomically from a buffer,
// and the checks made before any output is written.
#pragma once

#include <bzdelta/bytes.h>
#include <bzdelta/cancel.h>
#include <bzdelta/result.h>

#include <optional>
#include <string>

#include "common/platform/platform.h"

namespace bzdelta::cli {

// Reads the descriptor to its end. A read interrupted by a signal is
// repeated unless `cancel` has been cancelled meanwhile: then the read
// fails with IoErrorKind::kCancelled (a pipe that stays open cannot hold
// the tool up once it is told to stop).
IoResult<Bytes> read_all(int fd, const CancelToken& cancel);
// Opens `path` and reads it whole.
IoResult<Bytes> read_path(const std::string& path, const CancelToken& cancel);
// Writes all of `data`; a write interrupted by a signal is repeated.
IoResult<void> write_all(int fd, ByteView data);

// Writes `data` as the whole new content of `path`: into a temporary file
// in the same folder, ".NAME.bzdelta-XXXXXX", flushed to disk, given the
// permission bits of the file it replaces (else 0666 less the umask) and
// renamed over `path`. On failure the temporary file is removed and `path`
// left as it was.
IoResult<void> write_atomically(const std::string& path, ByteView data);

// The identity of an existing file, or nothing.
struct FileId {
  platform::FileIdentity identity;
  friend bool operator==(const FileId&, const FileId&) = default;
};
std::optional<FileId> id_of_path(const std::string& path);
std::optional<FileId> id_of_fd(int fd);

}  // namespace bzdelta::cli
