// The two pipelines of the match scan, and the one place that chooses
// between them. The fast one: suffix array by induced sorting
// (suffix_array/), the match index with searches run ahead on the shared
// thread pool (scan/), and diff bytes handed to the sink in bounded chunks.
// The literal one (reference/) is the oracle it must match: both write the
// same bytes for every input.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>

#include "common/byte_stream.h"
#include "common/progress.h"
#include "common/result.h"
#include "diff/diff.h"
#include "diff/memory_budget.h"

namespace bzdelta {

// The largest write of diff bytes into the sink (fast pipeline).
inline constexpr std::size_t kDiffChunk = std::size_t{1} << 16;

// Old files from this size on are first given the sort-free scan
// (scan/sort_free_finder.h); the suffix array is built only when that fails.
inline constexpr std::size_t kSortFreeScanMinOld = std::size_t{1} << 20;

// The whole scan: writes the patch stream of `old` -> `neu` into `sink`
// (uncompressed) by the given pipeline. The first failure of the sink is
// returned unchanged; memory that cannot be had gives "out of memory" or
// throws std::bad_alloc. `progress`, when set, hears of the sorting and then
// of the scan. A `level` above 1 (DiffOptions::level) chooses the entries
// by the scan of scan/effort_scan.h, over the suffix array, in either
// pipeline.
IoResult<void> write_patch_stream(ByteView old, ByteView neu, ByteSink& sink,
                                  const ProgressCallback* progress = nullptr,
                                  DiffPipeline pipeline = DiffPipeline::kFast, unsigned level = 1);

// The bounded-memory scan instead (scan/sparse_finder.h): the old file's
// sparse index by `plan`, then the scan with its finder. Reports
// kBoundedIndexing, then kBoundedScanning. Otherwise as above.
IoResult<void> write_bounded_patch_stream(ByteView old, ByteView neu, ByteSink& sink,
                                          const BoundedPlan& plan,
                                          const ProgressCallback* progress = nullptr);

}  // namespace bzdelta
