// The match scan: walks the new file once, looks up matches in the old file
// and writes the patch stream (entries of a 24-byte control record, diff
// bytes and extra bytes) into a byte sink. Internal to the diff engine; the
// tests include it.
//
// The scan is split into three independent pieces so that each can be
// replaced on its own:
//   - a match finder, anything with `Match find(std::uint64_t cursor)` that
//     gives the match of new[cursor .. N] (the index of scan/match_index.h,
//     or the plain bisection of reference/bisection.h);
//   - the scan driver `scan_patch_stream`, which decides where entries start;
//   - the `EntryEmitter`, which cuts and writes each entry.
// diff/pipeline.h puts them together with a suffix array.
#pragma once

#include <bzdelta/bytes.h>

#include <algorithm>
#include <cstdint>

#include "common/byte_stream.h"
#include "common/progress.h"
#include "common/result.h"
#include "diff/scan/word_loops.h"

namespace bzdelta {

// A match of the new file's tail in the old file: old[pos .. pos + len]
// equals the first len bytes of the tail.
struct Match {
  std::uint64_t pos = 0;
  std::uint64_t len = 0;
  friend bool operator==(const Match&, const Match&) = default;
};

// The number of leading positions at which `a` and `b` hold equal bytes.
std::uint64_t match_length(ByteView a, ByteView b);

// How the scan's byte loops run: one byte at a time as written (the literal
// pipeline), or eight at a time with the same results (scan/word_loops.h).
enum class ScanLoops { kBytewise, kWordwise };

// Cuts and writes entries. Holds the start of the next entry in both files,
// the alignment of the match that closed the previous entry, and the one diff
// buffer reused for every entry. Any match finder can drive it.
class EntryEmitter {
 public:
  // Diff bytes go to the sink in writes of at most `diff_chunk` bytes (the
  // sink's output does not depend on how its input is divided), so that the
  // diff buffer stays that small.
  EntryEmitter(ByteView old, ByteView neu, ByteSink& sink, std::size_t diff_chunk = SIZE_MAX,
               ScanLoops loops = ScanLoops::kBytewise)
      : old_(old),
        new_(neu),
        sink_(sink),
        diff_chunk_(diff_chunk == 0 ? 1 : diff_chunk),
        loops_(loops) {}

  // Writes the entry that ends where the new match (match.pos aligned with
  // `cursor`) takes over: the forward extension of the previous match becomes
  // diff bytes, what lies between it and the backward extension of the new
  // match becomes extra bytes. Three writes: control record, diff bytes, extra
  // bytes (empty ones skipped). The first sink failure is returned unchanged.
  // May throw std::bad_alloc when the diff buffer cannot grow.
  IoResult<void> emit(std::uint64_t cursor, Match match);

  // match_pos - cursor of the match that closed the previous entry.
  std::int64_t prev_offset() const { return prev_offset_; }

 private:
  ByteView old_;
  ByteView new_;
  ByteSink& sink_;
  std::uint64_t entry_new_start_ = 0;
  std::uint64_t entry_old_start_ = 0;
  std::int64_t prev_offset_ = 0;
  std::size_t diff_chunk_;
  ScanLoops loops_;
  Bytes diff_;
};

// How the scan chooses its entries: the default scan's settings, or one of
// the higher levels' (scan/effort_scan.h).
struct ScanEffort {
  // A match of a new alignment ends the search when it beats the previous
  // alignment over its length by more than `margin` bytes and is at least
  // `min_len` bytes long.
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

// The scan's acceptance rule: a match of `len` bytes at the cursor, of which
// the previous entry's alignment holds at `prev_score`, ends the search for
// the next entry when it is that alignment itself (every byte of it held)
// or, by default, beats it by more than eight bytes.
inline bool accepts_match(std::uint64_t len, std::uint64_t prev_score,
                          const ScanEffort& effort = {}) {
  return (len == prev_score && len != 0) ||
         (len > prev_score + effort.margin && len >= effort.min_len);
}

// The scan driver. `finder.find(cursor)` is called only with cursor < N; a
// finder with gave_up() stops the scan early once that says so.
// Returns the first failure of the sink. May throw std::bad_alloc (diff
// buffer growth). `progress`, when given, is told the cursor as it advances.
// `diff_chunk` bounds the writes of diff bytes (see EntryEmitter).
template <typename Finder>
IoResult<void> scan_patch_stream(ByteView old, ByteView neu, Finder& finder, ByteSink& sink,
                                 ProgressMeter* progress = nullptr,
                                 std::size_t diff_chunk = SIZE_MAX,
                                 ScanLoops loops = ScanLoops::kBytewise,
                                 const ScanEffort& effort = {}) {
  const std::uint64_t n = neu.size();
  const auto l = static_cast<std::int64_t>(old.size());
  EntryEmitter emitter(old, neu, sink, diff_chunk, loops);
  // Whether the previous alignment also matches at new position q. q plus
  // the offset is never negative: the offset was taken at a cursor <= q.
  auto prev_alignment_matches = [&](std::uint64_t q) {
    const auto o = static_cast<std::int64_t>(q) + emitter.prev_offset();
    return o < l && old[static_cast<std::uint64_t>(o)] == neu[q];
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
      // A finder that can give up ends the scan there; the caller, which
      // asked for it, knows the stream is incomplete.
      if constexpr (requires { finder.gave_up(); }) {
        if (finder.gave_up()) return {};
      }
      if (loops == ScanLoops::kWordwise) {
        const std::uint64_t end = cursor + match.len;
        if (score_end < end) {
          prev_score += scan_loops::count_aligned(old, neu, score_end, end, emitter.prev_offset());
          score_end = end;
        }
      } else {
        for (; score_end < cursor + match.len; ++score_end) {
          if (prev_alignment_matches(score_end)) ++prev_score;
        }
      }
      if (accepts_match(match.len, prev_score, effort)) break;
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

}  // namespace bzdelta
