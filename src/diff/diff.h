// The diff operation inside the engine: diff_files and diff_bytes as
// <bzdelta/bzdelta.h> declares them, plus the choice of pipeline that tests,
// benchmarks and fuzzers make.
#pragma once

#include <bzdelta/bzdelta.h>

namespace bzdelta {

// How the match scan finds its matches; both give the same patch bytes.
enum class DiffPipeline {
  // Induced-sorting suffix array with 32-bit indices where they suffice,
  // the accelerated search with lookahead on the shared thread pool, diff
  // bytes handed on in bounded chunks. What the public functions use.
  kFast,
  // The reference: prefix-doubling sort over two 64-bit arrays and the plain
  // bisection for every search. Kept for tests and measurements.
  kLiteral,
};

// diff_files and diff_bytes by the given pipeline; otherwise as declared in
// <bzdelta/bzdelta.h>.
IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path, const DiffOptions& options,
                          DiffPipeline pipeline);
IoResult<Bytes> diff_bytes(ByteView old, ByteView neu, const DiffOptions& options,
                           DiffPipeline pipeline);

}  // namespace bzdelta
