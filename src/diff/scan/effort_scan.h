// The levels above 1: the settings of the scan (ScanEffort, in
// scan/scan_driver.h) that each level tries, and the choice among them by
// the size of each one's compressed stream. Every setting's entries are cut
// and written by the same EntryEmitter, so the stream is read like any
// other.
#pragma once

#include <bzdelta/bytes.h>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/byte_stream.h"
#include "common/progress.h"
#include "common/result.h"
#include "common/thread_pool.h"
#include "diff/scan/scan_driver.h"

namespace bzdelta {

// The settings that `level` (2 to 9) tries, the default scan's first: the
// diff keeps the one whose compressed stream is the smallest (the first of
// equal ones). Level 2 tries the first two, levels 3 to 9 all three.
std::span<const ScanEffort> level_candidates(unsigned level);

// The size of the bzip2 stream (block size 9, as every patch is written) of
// what `scan` writes into the sink it is given. Gives the first failure of
// `scan`, or "out of memory". May throw std::bad_alloc.
IoResult<std::uint64_t> compressed_size(const std::function<IoResult<void>(ByteSink&)>& scan);

// The scan of `level` (2 to 9): each of level_candidates(level) is scanned
// and compressed to learn its size, on the pool side by side, with a finder
// of `make_sizing_finder()` each (which must not use the pool); then the
// smallest (the first of equal ones) is scanned into `sink` with the finder
// of `make_finder()`; `progress` hears only of that last scan. The stream
// does not depend on which finder answers or on the number of threads.
// May throw std::bad_alloc.
template <typename MakeSizingFinder, typename MakeFinder>
IoResult<void> scan_at_level(ByteView old, ByteView neu, unsigned level,
                             MakeSizingFinder&& make_sizing_finder, MakeFinder&& make_finder,
                             ByteSink& sink, ProgressMeter* progress = nullptr,
                             std::size_t diff_chunk = SIZE_MAX) {
  const std::span<const ScanEffort> candidates = level_candidates(level);
  std::vector<IoResult<std::uint64_t>> sizes(candidates.size(), IoResult<std::uint64_t>(0));
  if (candidates.size() > 1) {
    ThreadPool& pool = ThreadPool::shared();
    parallel_for(pool, candidates.size(), std::min(pool.size(), candidates.size()),
                 [&](std::size_t, std::size_t from, std::size_t to) {
                   for (std::size_t i = from; i < to; ++i) {
                     sizes[i] = out_of_memory_as_error([&] {
                       return compressed_size([&](ByteSink& counted) {
                         auto finder = make_sizing_finder();
                         // No callback: the meter still notices a cancelled call.
                         ProgressMeter quiet(nullptr, ProgressPhase::kScanning, neu.size());
                         return scan_patch_stream(old, neu, finder, counted, &quiet, diff_chunk,
                                                  ScanLoops::kWordwise, candidates[i]);
                       });
                     });
                   }
                 });
  }
  std::size_t best = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (!sizes[i]) return Err(std::move(sizes[i]).error());
    if (*sizes[i] < *sizes[best]) best = i;
  }
  auto finder = make_finder();
  return scan_patch_stream(old, neu, finder, sink, progress, diff_chunk, ScanLoops::kWordwise,
                           candidates[best]);
}

}  // namespace bzdelta
