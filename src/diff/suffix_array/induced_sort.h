// Fast construction of the suffix array of the old file by induced sorting.
//
// The result is the same array that the prefix-doubling sort produces (it is
// unique): slot 0 holds L, the empty suffix, and slots 1 .. L hold the start
// positions of the L non-empty suffixes in increasing unsigned byte order, a
// proper prefix sorting before every longer string that starts with it. No
// rank array is kept. Beyond the array itself the construction uses a few
// bucket tables and, for a reduced problem whose alphabet does not fit into
// the array's free part, one table of that alphabet's size. On several
// threads (at most 64) it also uses a cache of threads x
// block_slots_per_thread pairs of indices (256 KiB a thread with the
// defaults and 32-bit indices) and 256 counts a thread; and when it sorts the reduced problem by
// prefix doubling, first a bitmap of the LMS positions with one index per 64 positions (L / 8 + L *
// sizeof(Index) / 64 bytes), then two bitmaps as long as the reduced string
// (at most L / 8 bytes together), each in the array's free part when it
// fits there.
#pragma once

#include <bzdelta/bytes.h>
#include <bzdelta/progress.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "common/mapped_memory.h"
#include "common/result.h"

namespace bzdelta {

class ThreadPool;

// How the construction uses threads. The result never depends on these.
struct SaBuildOptions {
  // The pool to run on; null sorts on the calling thread alone.
  ThreadPool* pool = nullptr;
  // Pools smaller than this sort serially.
  std::size_t parallel_min_threads = 2;
  // Pools smaller than this sort the reduced problem by recursion even when
  // reduce_by_doubling allows doubling (a serial sort counts as one
  // thread).
  std::size_t doubling_min_threads = 1;
  // Pools smaller than this (and serial sorts) double only when the
  // doubling's bitmaps fit into the array's free part and the reduced
  // string has at least one distinct name in 16 letters (serially in 4),
  // and recurse otherwise: on the heap the bitmaps come on top of the
  // array, and on one to three threads the recursion's scans do nearly as
  // well without them, or better where the names are few.
  std::size_t doubling_heap_min_threads = 4;
  // Inputs shorter than this are sorted serially: below it the threads'
  // start-up and waits cost about what they save.
  std::size_t parallel_min_input = std::size_t{8} << 20;
  // Whether to use only the pool's threads that other runnable threads of
  // the machine leave a core for (sorting serially when fewer than
  // parallel_min_threads remain): every block of a parallel scan waits for
  // its slowest thread, so one that shares a core makes the whole sort
  // slower than the serial one.
  bool spare_cores_only = true;
  // Whether the reduced problem may be sorted by prefix doubling on the
  // pool instead of by recursion (off only to measure the difference).
  bool reduce_by_doubling = true;
  // Strings shorter than this (at any recursion level) are sorted serially.
  std::size_t parallel_min_length = std::size_t{1} << 18;
  // Slots per thread in one block of the parallel induction scans.
  std::size_t block_slots_per_thread = std::size_t{1} << 15;
  // When set, told of each stage of the sort as phase kSorting, in units of
  // a hundredth of the work (ProgressMeter's steps).
  const ProgressCallback* progress = nullptr;
};

// Fills `suffix_array` (exactly L + 1 entries, any contents) with the suffix
// array of `old`. Index is int32_t (L < 2^31 - 1) or int64_t. Fails with
// "out of memory" when its tables cannot be had, or as cancelled; other
// memory that cannot be had throws std::bad_alloc, once the helpers
// started so far have ended.
template <typename Index>
IoResult<void> build_suffix_array(ByteView old, std::span<Index> suffix_array,
                                  const SaBuildOptions& options = {});

extern template IoResult<void> build_suffix_array<std::int32_t>(ByteView, std::span<std::int32_t>,
                                                                const SaBuildOptions&);
extern template IoResult<void> build_suffix_array<std::int64_t>(ByteView, std::span<std::int64_t>,
                                                                const SaBuildOptions&);

// The largest old file length that 32-bit indices can hold (L + 1 slots, and
// the sorter's marks need the sign bit).
inline constexpr std::uint64_t kMaxNarrowLength = 0x7FFFFFFE;

// A built suffix array in a large mapping, with 32-bit entries whenever the old
// file allows it and 64-bit entries otherwise.
class SuffixArray {
 public:
  // Allocates and builds; `wide` forces 64-bit entries (for tests).
  static IoResult<SuffixArray> build(ByteView old, bool wide = false,
                                     const SaBuildOptions& options = {});

  bool narrow() const { return std::holds_alternative<LargeArray<std::int32_t>>(array_); }
  std::span<const std::int32_t> narrow_span() const {
    return std::get<LargeArray<std::int32_t>>(array_).span();
  }
  std::span<const std::int64_t> wide_span() const {
    return std::get<LargeArray<std::int64_t>>(array_).span();
  }
  std::uint64_t size() const { return narrow() ? narrow_span().size() : wide_span().size(); }
  std::int64_t operator[](std::size_t i) const {
    return narrow() ? narrow_span()[i] : wide_span()[i];
  }

 private:
  std::variant<LargeArray<std::int32_t>, LargeArray<std::int64_t>> array_;
};

}  // namespace bzdelta
