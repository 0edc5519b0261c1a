#include "diff/pipeline.h"

#include <new>
#include <optional>

#include "common/call_context.h"
#include "common/packed_bytes.h"
#include "common/thread_pool.h"
#include "diff/reference/literal_pipeline.h"
#include "diff/scan/effort_scan.h"
#include "diff/scan/lookahead.h"
#include "diff/scan/match_index.h"
#include "diff/scan/pair_sampling.h"
#include "diff/scan/scan_driver.h"
#include "diff/scan/sort_free_finder.h"
#include "diff/scan/sparse_finder.h"
#include "diff/suffix_array/induced_sort.h"

namespace bzdelta {

namespace {

template <typename Index>
IoResult<void> scan_with(std::span<const Index> sa, ByteView old, ByteView neu, ByteSink& sink,
                         const ProgressCallback* progress, unsigned level) {
  const FastMatchIndex<Index> index(sa, old, neu);
  ProgressMeter scanning(progress, ProgressPhase::kScanning, neu.size());
  if (level > 1) {
    // The sizing scans run on the pool themselves; the last one has the
    // lookahead, which runs ahead of one scan.
    return scan_at_level(
        old, neu, level, [&] { return DirectMatchFinder<Index>(index); },
        [&] { return LookaheadMatchFinder<Index>(index, old, neu); }, sink, &scanning, kDiffChunk);
  }
  LookaheadMatchFinder<Index> finder(index, old, neu);
  return scan_patch_stream(old, neu, finder, sink, &scanning, kDiffChunk, ScanLoops::kWordwise);
}

// Keeps a stream with its runs packed.
class PackingSink final : public ByteSink {
 public:
  IoResult<void> write(ByteView bytes) override {
    bytes_.append(bytes);
    return {};
  }
  PackedBytes& bytes() { return bytes_; }

 private:
  PackedBytes bytes_;
};

// Answers the scan's searches from the sort-free finder; gives up on the
// first search the finder cannot prove, or when searches come so densely,
// or cost so much, that sorting will pay (a pair with little in common):
// both are allowed a start and then a share of the new file scanned so far.
class CheckedFinder {
 public:
  explicit CheckedFinder(SortFreeMatchFinder& finder) : finder_(finder) {}
  Match find(std::uint64_t cursor) {
    if (++searches_ > kSearchAllowance + cursor / kBytesPerSearch) {
      gave_up_ = true;
      return {};
    }
    finder_.set_work_budget(kWorkAllowance + kWorkPerByte * cursor);
    const Match m = finder_.find(cursor);
    gave_up_ = finder_.gave_up();
    return m;
  }
  bool gave_up() const { return gave_up_; }

 private:
  static constexpr std::uint64_t kSearchAllowance = 4096;
  static constexpr std::uint64_t kBytesPerSearch = 32;
  static constexpr std::uint64_t kWorkAllowance = std::uint64_t{1} << 23;
  static constexpr std::uint64_t kWorkPerByte = 4;
  SortFreeMatchFinder& finder_;
  std::uint64_t searches_ = 0;
  bool gave_up_ = false;
};

// The least share of the new file's samples found in the old file for which
// the finder is tried: pairs that barely differ share over 99%, pairs with
// a few percent of changes spread out already under 60%.
constexpr double kSharedSamplesToTry = 0.9;

// The share of indexing reported once the sort-free index is built; the
// scan that proves its searches reports the rest.
constexpr std::uint64_t kIndexBuiltUnits = kIndexingUnits / 2;

// The whole patch stream, scanned without sorting, with its runs packed; or
// nothing when some search needs the suffix array, memory runs out, or the
// call was cancelled. Reports the indexing phase as it goes; *shown is the
// share of it reported when this gives up.
std::optional<PackedBytes> stream_without_sorting(ByteView old, ByteView neu,
                                                  const ProgressCallback* progress,
                                                  std::uint64_t* shown) try {
  if (old.size() < kSortFreeScanMinOld || !SortFreeMatchFinder::fits(old.size()))
    return std::nullopt;
  if (shared_samples(old, neu) < kSharedSamplesToTry) return std::nullopt;
  // Indexing starts here; when this gives up, the sort goes on reporting it
  // from *shown.
  ProgressMeter indexing(progress, ProgressPhase::kSorting, kIndexingUnits, 1);
  const auto show = [&](std::uint64_t units) {
    if (units <= *shown) return;
    *shown = units;
    indexing.report(units);
  };
  SortFreeMatchFinder finder(old, neu, 0);
  // A cancelled call may have left the index unfinished.
  if (call_cancelled()) return std::nullopt;
  show(kIndexBuiltUnits);
  CheckedFinder checked(finder);
  PackingSink stream;
  // The scan's share of the new file stands for the rest of the indexing,
  // short of its end, which only a finished stream reaches.
  const ProgressCallback scanned_share = [&](ProgressPhase, std::uint64_t done,
                                             std::uint64_t total) {
    if (total == 0) return;
    show(kIndexBuiltUnits + done * (kIndexingUnits - 1 - kIndexBuiltUnits) / total);
  };
  ProgressMeter scan_meter(progress != nullptr && *progress ? &scanned_share : nullptr,
                           ProgressPhase::kScanning, neu.size());
  const IoResult<void> scanned =
      scan_patch_stream(old, neu, checked, stream, &scan_meter, kDiffChunk, ScanLoops::kWordwise);
  if (!scanned || checked.gave_up()) return std::nullopt;
  indexing.finish();
  return std::move(stream.bytes());
} catch (const std::bad_alloc&) {
  // The suffix array then gets its chance, with the index freed.
  return std::nullopt;
}

// Writes a stream kept by stream_without_sorting into the sink, telling
// `progress` of it as of the scan of the new file (the index and the scan
// that kept it count as indexing). May throw std::bad_alloc.
IoResult<void> write_packed(const PackedBytes& stream, std::uint64_t new_size, ByteSink& sink,
                            const ProgressCallback* progress) {
  ProgressMeter scanning(progress, ProgressPhase::kScanning, new_size);
  IoResult<void> result = IoResult<void>{};
  std::uint64_t written = 0;
  Bytes scratch(kDiffChunk);
  stream.for_each(scratch, [&](ByteView piece) {
    result = sink.write(piece);
    if (!result) return false;
    written += piece.size();
    // The share of the stream written stands for the share of the new file.
    const double share = static_cast<double>(written) / static_cast<double>(stream.size());
    if (!scanning.report(static_cast<std::uint64_t>(share * static_cast<double>(new_size)))) {
      result = Err(cancelled_error());
      return false;
    }
    return true;
  });
  if (result) scanning.finish();
  return result;
}

// The progress of an empty stream: both phases, with totals of 0, no index
// built.
void report_empty_stream(const ProgressCallback* progress, ProgressPhase indexing,
                         ProgressPhase scanning) {
  ProgressMeter index_meter(progress, indexing, 0);
  ProgressMeter scan_meter(progress, scanning, 0);
  scan_meter.finish();
}

// The first failure of the sink is returned unchanged. May throw
// std::bad_alloc.
IoResult<void> write_patch_stream_fast(ByteView old, ByteView neu, ByteSink& sink,
                                       const ProgressCallback* progress, unsigned level) {
  // An empty new file gives an empty stream whatever the old file holds.
  if (neu.empty()) {
    report_empty_stream(progress, ProgressPhase::kSorting, ProgressPhase::kScanning);
    return {};
  }
  std::uint64_t shown = 0;
  // The sort-free finder is budgeted for the default scan's searches; the
  // levels above 1 take the suffix array.
  if (level <= 1) {
    if (const auto stream = stream_without_sorting(old, neu, progress, &shown))
      return write_packed(*stream, neu.size(), sink, progress);
  }
  BZ_RETURN_IF_CANCELLED();
  SaBuildOptions sort;
  sort.pool = &ThreadPool::shared();
  sort.progress = progress;
  // A sort after a sort-free attempt goes on from the share that the attempt
  // reported, in the rest of the hundredths.
  ProgressCallback resumed;
  if (shown > 0 && progress != nullptr && *progress) {
    resumed = [progress, shown, last = shown](ProgressPhase phase, std::uint64_t done,
                                              std::uint64_t total) mutable {
      if (total == 0) return;
      const std::uint64_t units = shown + done * (kIndexingUnits - shown) / total;
      if (units <= last) return;
      last = units;
      (*progress)(phase, units, kIndexingUnits);
    };
    sort.progress = &resumed;
  }
  BZDELTA_ASSIGN_OR_RETURN(auto sa, SuffixArray::build(old, false, sort));
  if (sa.narrow())
    return scan_with<std::int32_t>(sa.narrow_span(), old, neu, sink, progress, level);
  return scan_with<std::int64_t>(sa.wide_span(), old, neu, sink, progress, level);
}

}  // namespace

IoResult<void> write_bounded_patch_stream(ByteView old, ByteView neu, ByteSink& sink,
                                          const BoundedPlan& plan,
                                          const ProgressCallback* progress) {
  if (neu.empty()) {
    report_empty_stream(progress, ProgressPhase::kBoundedIndexing, ProgressPhase::kBoundedScanning);
    return {};
  }
  SparseIndex index;
  {
    ProgressMeter indexing(progress, ProgressPhase::kBoundedIndexing, old.size());
    BZDELTA_ASSIGN_OR_RETURN(index, SparseIndex::build(old, plan.stride, plan.slots, &indexing));
  }
  SparseMatchFinder finder(index, old, neu);
  ProgressMeter scanning(progress, ProgressPhase::kBoundedScanning, neu.size());
  return scan_patch_stream(old, neu, finder, sink, &scanning, kDiffChunk, ScanLoops::kWordwise);
}

IoResult<void> write_patch_stream(ByteView old, ByteView neu, ByteSink& sink,
                                  const ProgressCallback* progress, DiffPipeline pipeline,
                                  unsigned level) {
  if (pipeline == DiffPipeline::kFast)
    return write_patch_stream_fast(old, neu, sink, progress, level);
  return write_patch_stream_literal(old, neu, sink, progress, level);
}

}  // namespace bzdelta
