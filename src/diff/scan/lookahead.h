// Searches run ahead of the scan on the shared thread pool.
//
// Which cursors the scan searches depends only on the search results and on
// the alignment of the last entry: it steps one position at a time while it
// looks for a match worth an entry and jumps past each accepted match. A
// helper predicts them by running the scan's control flow itself
// (trace_scan) over a chunk of the new file ahead of the scan, from the
// chunk's start and a guessed alignment. After the first accepted match the
// prediction is almost always in step with the real scan (both jump to the
// end of the same match), so nearly every search the scan needs is already
// there, and only the few searched while getting in step are wasted.
//
// The scan takes a result when a helper has published it and otherwise
// searches itself: it never waits for a helper. Both search through a
// BatchingSearcher, which runs several searches at once where the next
// cursors are likely to be asked for. A helper that the scan has
// overtaken gives up its chunk. Helpers run in short slices and requeue
// themselves, so compression jobs and other operations on the pool keep
// their share. Every result is the pure function of its cursor that
// FastMatchIndex::find is, so the patch does not depend on the number of
// threads or on how well the prediction does.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <thread>

#include "common/thread_pool.h"
#include "diff/scan/match_index.h"
#include "diff/scan/scan_driver.h"
#include "diff/scan/word_loops.h"

namespace bzdelta {

// Runs the control flow of scan_patch_stream from a round that starts at
// `from` with `prev_offset` as the alignment of the last entry, and calls
// `search(cursor)` for each cursor the scan would search, in increasing
// order, until a cursor reaches `to` (or the end of the new file) or
// `search` returns false. `find(cursor)` gives the match.
// Started at 0 with alignment 0 it searches exactly the cursors the scan
// does. Bytes beyond `to` + kTraceMargin are not counted into the score, so
// a long match near the end costs no more than the chunk; the decision for
// that match is then only a guess, which is all a prediction needs.
inline constexpr std::uint64_t kTraceMargin = 256;

template <typename Find, typename Visit>
void trace_scan(ByteView old, ByteView neu, std::uint64_t from, std::uint64_t to,
                std::int64_t prev_offset, Find&& find, Visit&& visit) {
  const std::uint64_t n = neu.size();
  const auto l = static_cast<std::int64_t>(old.size());
  to = std::min(to, n);
  const std::uint64_t count_limit = to + kTraceMargin;
  auto prev_alignment_matches = [&](std::uint64_t q) {
    const auto o = static_cast<std::int64_t>(q) + prev_offset;
    return o >= 0 && o < l && old[static_cast<std::uint64_t>(o)] == neu[q];
  };
  std::uint64_t cursor = from;
  Match match;
  while (cursor < to) {
    std::uint64_t prev_score = 0;
    cursor += match.len;
    std::uint64_t score_end = cursor;
    while (cursor < to) {
      if (!visit(cursor)) return;
      match = find(cursor);
      // Past the counting limit, judge the match by its counted part.
      const std::uint64_t reach = std::min(cursor + match.len, std::max(count_limit, cursor));
      if (score_end < reach) {
        prev_score += scan_loops::count_aligned(old, neu, score_end, reach, prev_offset);
        score_end = reach;
      }
      const std::uint64_t len = reach - cursor;
      if (accepts_match(len, prev_score)) break;
      if (prev_alignment_matches(cursor)) --prev_score;
      ++cursor;
    }
    if (cursor >= to) return;
    if (match.len != prev_score) {
      prev_offset = static_cast<std::int64_t>(match.pos) - static_cast<std::int64_t>(cursor);
    }
  }
}

// Counters of a LookaheadMatchFinder, for measurements.
struct LookaheadStats {
  std::uint64_t hits = 0;      // searches the scan found done
  std::uint64_t misses = 0;    // searches the scan did itself
  std::uint64_t searched = 0;  // searches done by helpers
};

template <typename Index>
class LookaheadMatchFinder {
 public:
  // Cursors per chunk, and the most chunks held at once.
  static constexpr std::uint64_t kChunk = 8192;
  static constexpr std::uint64_t kMaxChunks = 64;

  // `helpers` 0 means one fewer than the pool's threads, leaving a core to
  // the scan. May throw std::bad_alloc.
  LookaheadMatchFinder(const FastMatchIndex<Index>& index, ByteView old, ByteView neu,
                       ThreadPool& pool = ThreadPool::shared(), std::size_t helpers = 0)
      : own_(index), n_(neu.size()) {
    if (helpers == 0) helpers = pool.size() - 1;
    if (helpers == 0 || neu.size() <= kChunk) return;
    const std::uint64_t chunks = std::min<std::uint64_t>(kMaxChunks, 4 * helpers + 2);
    shared_ = std::make_shared<Shared>(index, old, neu, pool, chunks);
    try {
      for (std::size_t h = 0; h < helpers; ++h) submit(shared_);
    } catch (...) {
      // No destructor runs for a constructor that throws: the helpers
      // already queued must not outlive the index.
      stop_helpers();
      throw;
    }
  }
  ~LookaheadMatchFinder() {
    if (shared_) stop_helpers();
  }
  LookaheadMatchFinder(const LookaheadMatchFinder&) = delete;
  LookaheadMatchFinder& operator=(const LookaheadMatchFinder&) = delete;

  Match find(std::uint64_t cursor) {
    if (!shared_) {
      ++stats_.misses;
      return own_.find(cursor, n_);
    }
    Shared& s = *shared_;
    const std::uint64_t chunk = cursor / kChunk;
    if (chunk != chunk_) {
      chunk_ = chunk;
      next_ = 0;
      s.scan_chunk.store(chunk, std::memory_order_release);
    }
    // The scan's own batch first: it needs no look at the helpers' lines.
    if (const Match* m = own_.held(cursor)) {
      ++stats_.misses;
      return *m;
    }
    Slot& slot = s.slots[chunk % s.chunks];
    if (slot.tag.load(std::memory_order_acquire) / 2 == chunk) {
      const std::uint64_t published = slot.published.load(std::memory_order_acquire);
      const Entry* e = s.entries.get() + (chunk % s.chunks) * kChunk;
      const std::uint64_t offset = cursor % kChunk;
      while (next_ < published && e[next_].offset() < offset) ++next_;
      if (next_ < published && e[next_].offset() == offset) {
        ++stats_.hits;
        const Match m = e[next_].match();
        own_.note(cursor, m);
        return m;
      }
    }
    ++stats_.misses;
    // Only a search of the scan's own can overtake a helper; stores on hits
    // would only bounce the line between the scan and the helpers.
    s.scan_cursor.store(cursor, std::memory_order_relaxed);
    return own_.find(cursor, n_);
  }

  // Meaningful once the scan is over.
  LookaheadStats stats() const {
    LookaheadStats st = stats_;
    if (shared_) st.searched = shared_->searched.load();
    return st;
  }

 private:
  // A result in 16 bytes: the match's length shares a word with the
  // cursor's place in its chunk.
  static constexpr unsigned kOffsetBits = 13;
  static_assert(kChunk == std::uint64_t{1} << kOffsetBits);
  struct Entry {
    std::uint64_t pos;
    std::uint64_t packed;  // len << kOffsetBits | cursor % kChunk (lengths stay below 2^51)
    Entry() = default;
    Entry(std::uint64_t cursor, Match m)
        : pos(m.pos), packed(m.len << kOffsetBits | cursor % kChunk) {}
    std::uint64_t offset() const { return packed & (kChunk - 1); }
    Match match() const { return {pos, packed >> kOffsetBits}; }
  };
  // A chunk's results: tag = 2 * chunk + 1 while a helper fills it, 2 * chunk
  // once it is left alone; `published` entries are valid. A slot is claimed
  // only for a chunk after the scan's, so the scan's own chunk keeps its
  // slot while the scan reads it.
  static constexpr std::uint64_t kResetting = UINT64_MAX - 1;
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> tag{UINT64_MAX};
    std::atomic<std::uint64_t> published{0};
  };

  struct Shared {
    Shared(const FastMatchIndex<Index>& index_in, ByteView old_in, ByteView neu_in,
           ThreadPool& pool_in, std::uint64_t chunk_count)
        : index(index_in),
          old(old_in),
          neu(neu_in),
          pool(pool_in),
          chunks(chunk_count),
          slots(new Slot[chunk_count]),
          entries(new Entry[chunk_count * kChunk]),
          owner(std::this_thread::get_id()) {}
    const FastMatchIndex<Index>& index;
    ByteView old;
    ByteView neu;
    ThreadPool& pool;
    std::uint64_t chunks;
    std::unique_ptr<Slot[]> slots;
    std::unique_ptr<Entry[]> entries;  // kChunk per slot, written only when searched
    std::thread::id owner;
    // Written by the scan, read by the helpers. The cursor, stored on each
    // of the scan's own searches, has a line of its own: the helpers read
    // the chunk before every search and the cursor only in the scan's chunk.
    alignas(64) std::atomic<std::uint64_t> scan_chunk{0};
    alignas(64) std::atomic<std::uint64_t> scan_cursor{0};
    alignas(64) std::atomic<std::uint64_t> searched{0};
    std::atomic<bool> stop{false};
    std::atomic<int> active{0};
  };

  // Stops the helpers and waits until none of them searches any more.
  void stop_helpers() {
    shared_->stop.store(true);
    while (shared_->active.load() != 0) std::this_thread::yield();
  }

  static void submit(const std::shared_ptr<Shared>& shared) {
    shared->pool.submit([shared] { run_slice(shared); });
  }

  // Claims the first chunk ahead of the scan that nobody has taken.
  static bool claim(Shared& s, std::uint64_t* chunk) {
    const std::uint64_t sc = s.scan_chunk.load(std::memory_order_acquire);
    const std::uint64_t last = (s.neu.size() - 1) / kChunk;
    for (std::uint64_t d = sc + 1; d < sc + s.chunks && d <= last; ++d) {
      Slot& slot = s.slots[d % s.chunks];
      std::uint64_t tag = slot.tag.load(std::memory_order_relaxed);
      if (tag != UINT64_MAX && tag / 2 >= d) continue;
      // Through a value that names no chunk, so that the scan never pairs
      // the new tag with the old count.
      if (slot.tag.compare_exchange_strong(tag, kResetting, std::memory_order_acq_rel)) {
        slot.published.store(0, std::memory_order_relaxed);
        slot.tag.store(2 * d + 1, std::memory_order_release);
        *chunk = d;
        return true;
      }
    }
    return false;
  }

  // Predicts and searches the cursors of chunk d, publishing each result.
  static void fill(Shared& s, std::uint64_t d, BatchingSearcher<Index>& searcher) {
    Slot& slot = s.slots[d % s.chunks];
    Entry* e = s.entries.get() + (d % s.chunks) * kChunk;
    std::uint64_t count = 0;
    auto visit = [&](std::uint64_t cursor) {
      if (s.stop.load(std::memory_order_relaxed)) return false;
      // Overtaken: the scan searches these itself now.
      const std::uint64_t sc = s.scan_chunk.load(std::memory_order_relaxed);
      if (sc > d) return false;
      if (sc == d && s.scan_cursor.load(std::memory_order_relaxed) >= cursor) return false;
      return true;
    };
    // trace_scan asks for no cursor past the chunk's end.
    const std::uint64_t end = std::min<std::uint64_t>((d + 1) * kChunk, s.neu.size());
    searcher.reset();
    auto find = [&](std::uint64_t cursor) {
      const Match m = searcher.find(cursor, end);
      e[count] = Entry(cursor, m);
      slot.published.store(++count, std::memory_order_release);
      return m;
    };
    trace_scan(s.old, s.neu, d * kChunk, (d + 1) * kChunk, 0, find, visit);
    s.searched.fetch_add(count, std::memory_order_relaxed);
    slot.tag.store(2 * d, std::memory_order_release);
  }

  // One slice of a helper: fills chunks for a few milliseconds, then
  // requeues itself.
  static void run_slice(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    // Counted before the check, so that the destructor either sees this
    // helper running or this helper sees the stop.
    s.active.fetch_add(1);
    // A pool thread waiting in a task group may pick this job up; on the
    // scan's own thread it would never return.
    if (s.stop.load() || std::this_thread::get_id() == s.owner) {
      s.active.fetch_sub(1);
      return;
    }
    BatchingSearcher<Index> searcher(s.index);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
    while (!s.stop.load(std::memory_order_relaxed)) {
      std::uint64_t d;
      if (claim(s, &d)) {
        fill(s, d, searcher);
      } else {
        // Every chunk ahead is taken: the scan is the slow part for now
        // (cheap stretches, where a chunk holds few searches).
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      if (std::chrono::steady_clock::now() > until) break;
    }
    const bool again = !s.stop.load();
    s.active.fetch_sub(1);
    if (!again) return;
    try {
      submit(shared);
    } catch (const std::bad_alloc&) {
      // The helper ends; the scan searches its cursors itself.
    }
  }

  BatchingSearcher<Index> own_;  // the scan's own searches
  std::uint64_t n_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t chunk_ = UINT64_MAX;
  std::uint64_t next_ = 0;
  LookaheadStats stats_;
};

}  // namespace bzdelta
