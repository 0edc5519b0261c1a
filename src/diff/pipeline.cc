#include "diff/pipeline.h"

#include <new>

#include "common/thread_pool.h"
#include "diff/reference/literal_pipeline.h"
#include "diff/scan/lookahead.h"
#include "diff/scan/match_index.h"
#include "diff/scan/scan_driver.h"
#include "diff/suffix_array/induced_sort.h"

namespace bzdelta {

namespace {

template <typename Index>
IoResult<void> scan_with(std::span<const Index> sa, ByteView old, ByteView neu, ByteSink& sink,
                         const ProgressCallback* progress) {
  const FastMatchIndex<Index> index(sa, old, neu);
  LookaheadFinder<Index> finder(index, old, neu);
  ProgressMeter scanning(progress, ProgressPhase::kScanning, neu.size());
  return scan_patch_stream(old, neu, finder, sink, &scanning, kDiffChunk, ScanLoops::kWordwise);
}

// Memory that cannot be had gives "out of memory"; otherwise the first
// failure of the sink is returned unchanged.
IoResult<void> write_patch_stream_fast(ByteView old, ByteView neu, ByteSink& sink,
                                       const ProgressCallback* progress) {
  try {
    // An empty new file gives an empty stream whatever the old file holds.
    if (neu.empty()) {
      ProgressMeter sorting(progress, ProgressPhase::kSorting, 0);
      ProgressMeter scanning(progress, ProgressPhase::kScanning, 0);
      scanning.finish();
      return {};
    }
    SaBuildOptions sort;
    sort.pool = &ThreadPool::shared();
    sort.progress = progress;
    BZ_ASSIGN_OR_RETURN(auto sa, SuffixArray::build(old, false, sort));
    if (sa.narrow()) return scan_with<std::int32_t>(sa.narrow_span(), old, neu, sink, progress);
    return scan_with<std::int64_t>(sa.wide_span(), old, neu, sink, progress);
  } catch (const std::bad_alloc&) {
    return Err(IoError::out_of_memory());
  }
}

}  // namespace

IoResult<void> write_patch_stream(ByteView old, ByteView neu, ByteSink& sink,
                                  const ProgressCallback* progress, DiffPipeline pipeline) {
  if (pipeline == DiffPipeline::kFast) return write_patch_stream_fast(old, neu, sink, progress);
  return write_patch_stream_literal(old, neu, sink, progress);
}

}  // namespace bzdelta
