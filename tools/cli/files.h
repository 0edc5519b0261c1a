// The command-line tool's own file handling, for what goes through memory:
// standard input and output, an output written from a buffer as the
// engine writes its own, and the checks made before any output is written.
#pragma once

#include <bzdelta/bytes.h>
#include <bzdelta/cancel.h>
#include <bzdelta/result.h>

#include <string>

#include "common/file_io.h"
#include "common/replace_on_commit.h"

namespace bzdelta::cli {

// Reads the descriptor to its end. A read interrupted by a signal is
// repeated unless `cancel` has been cancelled meanwhile: then the read
// fails with IoErrorKind::kCancelled (a pipe that stays open cannot hold
// the tool up once it is told to stop).
IoResult<Bytes> read_all(int fd, const CancelToken& cancel);
// Opens `path` and reads it whole.
IoResult<Bytes> read_path(const std::string& path, const CancelToken& cancel);

// Writes `data` as the whole new content of `path`, as the engine's atomic
// outputs are written: where nothing is yet or a regular file is (through
// symbolic links too), through a ReplacingOutput (common/file_io.h), so
// that on failure `path` is left as it was; a device or a FIFO in place.
IoResult<void> write_output_file(const std::string& path, ByteView data);

// An input named on the command line, before it is opened: `path`, with the
// identity of the file there when there is one (common/file_io.h's
// names_an_input() and holds_an_input() compare outputs against it).
InputFile named_input(const std::string& path);

}  // namespace bzdelta::cli
