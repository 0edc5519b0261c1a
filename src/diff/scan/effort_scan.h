// The scan of the levels above 1: the default scan's walk and cut, with two
// choices made to save patch bytes at the cost of more searches. Any match
// finder can drive it; the entries it writes are cut and written by the
// same EntryEmitter, so the stream is read like any other.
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
#include "diff/scan/word_loops.h"

namespace bzdelta {

// One way of choosing entries, for the levels above 1.
struct ScanEffort {
  // A match of a new alignment ends the search when it beats the previous
  // alignment over its length by more than `margin` bytes (8 in the default
  // scan) and is at least `min_len` bytes long.
  std::uint64_t margin = 8;
  std::uint64_t min_len = 0;
  // Once a match is accepted, the next `lookahead` cursors are searched too,
  // and the entry starts at the first of them whose match reaches at least
  // `reach` bytes further: the accepted match was then a short stretch in
  // front of a better alignment, which the later match's backward extension
  // covers as well.
  std::uint64_t lookahead = 0;
  std::uint64_t reach = 1;
};

// The settings that `level` (2 to 9) tries, the default scan's first: the
// diff keeps the one whose compressed stream is the smallest (the first of
// equal ones). Level k tries the first min(k, 5).
std::span<const ScanEffort> level_candidates(unsigned level);

// As scan_patch_stream, with the choices of `effort`.
template <typename Finder>
IoResult<void> scan_patch_stream_with_effort(ByteView old, ByteView neu, Finder& finder,
                                             ByteSink& sink, const ScanEffort& effort,
                                             ProgressMeter* progress = nullptr,
                                             std::size_t diff_chunk = SIZE_MAX) {
  const std::uint64_t n = neu.size();
  const auto l = static_cast<std::int64_t>(old.size());
  EntryEmitter emitter(old, neu, sink, diff_chunk, ScanLoops::kWordwise);
  auto prev_alignment_matches = [&](std::uint64_t q) {
    const auto o = static_cast<std::int64_t>(q) + emitter.prev_offset();
    return o < l && old[static_cast<std::uint64_t>(o)] == neu[q];
  };
  auto accepts = [&](std::uint64_t len, std::uint64_t prev_score) {
    return (len == prev_score && len != 0) ||
           (len > prev_score + effort.margin && len >= effort.min_len);
  };

  std::uint64_t cursor = 0;
  Match match;
  while (cursor < n) {
    std::uint64_t prev_score = 0;
    cursor += match.len;
    std::uint64_t score_end = cursor;
    while (cursor < n) {
      if (progress && !progress->report(cursor)) return Err(cancelled_error());
      match = finder.find(cursor);
      const std::uint64_t end = cursor + match.len;
      if (score_end < end) {
        prev_score += scan_loops::count_aligned(old, neu, score_end, end, emitter.prev_offset());
        score_end = end;
      }
      if (accepts(match.len, prev_score)) break;
      if (prev_alignment_matches(cursor)) --prev_score;
      ++cursor;
    }
    if (cursor < n && match.len != prev_score) {
      // A later start that reaches further takes the entry's end.
      const std::uint64_t end = cursor + match.len;
      for (std::uint64_t j = 1; j <= effort.lookahead && cursor + j < n; ++j) {
        const Match later = finder.find(cursor + j);
        if (cursor + j + later.len >= end + effort.reach) {
          cursor += j;
          match = later;
          prev_score = scan_loops::count_aligned(old, neu, cursor, cursor + match.len,
                                                 emitter.prev_offset());
          break;
        }
      }
    }
    if (match.len != prev_score || cursor == n) BZDELTA_TRY(emitter.emit(cursor, match));
  }
  if (progress) progress->finish();
  return {};
}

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
                         return scan_patch_stream_with_effort(old, neu, finder, counted,
                                                              candidates[i], &quiet, diff_chunk);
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
  return scan_patch_stream_with_effort(old, neu, finder, sink, candidates[best], progress,
                                       diff_chunk);
}

}  // namespace bzdelta
