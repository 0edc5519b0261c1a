// The diff operation: reads an old and a new file whole and writes a bzip2
// patch file that rebuilds the new file from the old one.
#pragma once

#include "common/io_error.h"
#include "common/path.h"
#include "common/progress.h"

namespace bzdelta {

// Reads the old file, then the new file, creates or truncates the patch file
// (mode 0666 less the umask) and writes the compressed patch stream into it.
// The paths are borrowed for the call. A failure in reading leaves the patch
// file untouched; a failure in writing leaves what was written so far.
struct DiffOptions {
  // When set, told how far the diff has come: kSorting once both inputs have
  // been read, then kScanning with the bytes of the new file scanned so far.
  ProgressCallback progress;
  // Compress the patch stream's blocks on the shared thread pool while the
  // scan goes on (the bytes written are the same either way). Ignored when
  // the pool has a single thread.
  bool parallel_compression = true;
};

IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path, const DiffOptions& options);
IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path);

}  // namespace bzdelta
