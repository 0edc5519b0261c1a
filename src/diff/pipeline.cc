#include "diff/pipeline.h"

#include <new>
#include <optional>
#include <vector>

#include "common/thread_pool.h"
#include "diff/reference/literal_pipeline.h"
#include "diff/scan/bucket_finder.h"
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

class DiscardingSink final : public ByteSink {
 public:
  IoResult<void> write(ByteView) override { return {}; }
};

// Answers the scan's searches from the bucket finder and keeps them; gives
// up on the first search the finder cannot prove, or when searches come so
// densely, or cost so much, that sorting will pay (a pair with little in
// common): both are allowed a start and then a share of the new file
// scanned so far.
class RecordingFinder {
 public:
  RecordingFinder(BucketMatchFinder& finder, std::vector<Match>& matches)
      : finder_(finder), matches_(matches) {}
  Match find(std::uint64_t cursor) {
    if (matches_.size() > kSearchAllowance + cursor / kBytesPerSearch) {
      gave_up_ = true;
      return {};
    }
    finder_.set_work_budget(kWorkAllowance + kWorkPerByte * cursor);
    const std::optional<Match> m = finder_.find(cursor);
    if (!m) {
      gave_up_ = true;
      return {};
    }
    matches_.push_back(*m);
    return *m;
  }
  bool gave_up() const { return gave_up_; }

 private:
  static constexpr std::uint64_t kSearchAllowance = 4096;
  static constexpr std::uint64_t kBytesPerSearch = 32;
  static constexpr std::uint64_t kWorkAllowance = std::uint64_t{1} << 23;
  static constexpr std::uint64_t kWorkPerByte = 4;
  BucketMatchFinder& finder_;
  std::vector<Match>& matches_;
  bool gave_up_ = false;
};

// Gives the recorded matches back in order: the scan that replays them
// makes the same searches in the same order.
class ReplayFinder {
 public:
  explicit ReplayFinder(const std::vector<Match>& matches) : matches_(matches) {}
  Match find(std::uint64_t) { return next_ < matches_.size() ? matches_[next_++] : Match{}; }

 private:
  const std::vector<Match>& matches_;
  std::size_t next_ = 0;
};

// The least share of the new file's samples found in the old file for which
// the finder is tried: pairs that barely differ share over 99%, pairs with
// a few percent of changes spread out already under 60%.
constexpr double kSharedSamplesToTry = 0.9;

// The matches of every search of the scan, found without sorting, or
// nothing when some search needs the suffix array, memory runs out, or the
// call was cancelled.
std::optional<std::vector<Match>> matches_without_sorting(ByteView old, ByteView neu) try {
  if (old.size() < kBucketScanMinOld || !BucketMatchFinder::fits(old.size())) return std::nullopt;
  if (BucketMatchFinder::shared_samples(old, neu) < kSharedSamplesToTry) return std::nullopt;
  BucketMatchFinder finder(old, neu, 0);
  std::vector<Match> matches;
  RecordingFinder recorder(finder, matches);
  DiscardingSink discard;
  ProgressMeter cancel_check(nullptr, ProgressPhase::kScanning, neu.size());
  const IoResult<void> scanned = scan_patch_stream(old, neu, recorder, discard, &cancel_check,
                                                   kDiffChunk, ScanLoops::kWordwise);
  if (!scanned || recorder.gave_up()) return std::nullopt;
  return matches;
} catch (const std::bad_alloc&) {
  // The suffix array then gets its chance, with the index freed.
  return std::nullopt;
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
    if (const auto matches = matches_without_sorting(old, neu)) {
      ProgressMeter sorting(progress, ProgressPhase::kSorting, 1);
      sorting.finish();
      ReplayFinder replay(*matches);
      ProgressMeter scanning(progress, ProgressPhase::kScanning, neu.size());
      return scan_patch_stream(old, neu, replay, sink, &scanning, kDiffChunk,
                               ScanLoops::kWordwise);
    }
    BZ_RETURN_IF_CANCELLED();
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
