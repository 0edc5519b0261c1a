// The patch operation: rebuilds a new file from an old file and a patch file.
#pragma once

#include "common/io_error.h"
#include "common/path.h"
#include "common/progress.h"

namespace bzdelta {

// What a caller may ask of a patch beyond its three paths.
struct PatchOptions {
  // When set, told how far the patch has been applied: phase kApplying,
  // bytes of the patch file consumed, of its size.
  ProgressCallback progress;
  // Decode the patch file's blocks on the shared thread pool. The outcome is
  // the serial reader's in every case (a stream that is not well-formed is
  // decoded again serially). Ignored when the pool has a single thread.
  bool parallel_decoding = true;
};

// Reads the old file whole, decodes the patch file's first bzip2 stream,
// applies it, and only then creates or truncates the new file and writes it.
// The paths are borrowed for the call. Any failure before the write leaves the
// file system unchanged; a failed write leaves what was written so far. A new
// path that names the old file or the patch file (see names_an_input) is
// instead written to a temporary file beside it, which replaces it, with its
// permission bits, only when complete: no failure changes that input.
IoResult<void> patch_files(const PathString& old_path, const PathString& new_path,
                           const PathString& patch_path, const PatchOptions& options);
IoResult<void> patch_files(const PathString& old_path, const PathString& new_path,
                           const PathString& patch_path);

}  // namespace bzdelta
