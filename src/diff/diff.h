// The diff operation: reads an old and a new file whole (or takes two
// buffers) and writes a bzip2 patch file that rebuilds the new file from the
// old one.
#pragma once

#include "common/file_io.h"
#include "common/io_error.h"
#include "common/path.h"
#include "common/progress.h"

namespace bzdelta {

// How the match scan finds its matches; both give the same patch bytes.
enum class DiffPipeline {
  // Induced-sorting suffix array with 32-bit indices where they suffice,
  // the accelerated search with lookahead on the shared thread pool, diff
  // bytes handed on in bounded chunks.
  kFast,
  // The reference: prefix-doubling sort over two 64-bit arrays and the plain
  // bisection for every search. Kept for tests and measurements.
  kLiteral,
};

struct DiffOptions {
  // When set, told how far the diff has come: kSorting once both inputs have
  // been read, then kScanning with the bytes of the new file scanned so far.
  ProgressCallback progress;
  // Compress the patch stream's blocks on the shared thread pool while the
  // scan goes on (the bytes written are the same either way). Ignored when
  // the pool has a single thread.
  bool parallel_compression = true;
  DiffPipeline pipeline = DiffPipeline::kFast;
};

// Reads the old file, then the new file, creates or truncates the patch file
// (mode 0666 less the umask) and writes the compressed patch stream into it.
// The paths are borrowed for the call. A failure in reading leaves the patch
// file untouched; a failure in writing leaves what was written so far.
// A patch path that names the old or the new file (see names_an_input) is
// instead written to a temporary file beside it, which replaces it, with its
// permission bits, only when complete: no failure changes that input.
IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path, const DiffOptions& options);
IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path);

// Gives the patch file (one bzip2 stream) that rebuilds `neu` from `old`:
// the same bytes that diff_files writes for files holding them. Both inputs
// are borrowed for the call. Memory that cannot be had gives "out of
// memory"; no other failure occurs.
IoResult<Bytes> diff_bytes(ByteView old, ByteView neu, const DiffOptions& options = {});

}  // namespace bzdelta
