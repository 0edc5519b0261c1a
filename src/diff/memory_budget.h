// The diff's memory budget (DiffOptions::memory_limit): what the exact
// diff is expected to need, and how the bounded-memory diff
// (scan/sparse_finder.h) divides a budget between its index and its
// compressor. Both are worked out from the files' sizes alone, never from
// the memory free at the time, so that the same inputs and the same budget
// take the same path, and give the same bytes, on every machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bzdelta {

// The memory that the exact diff of an old and a new file of these sizes
// is expected to take at its peak: both files, the old file's index (the
// suffix array with room to spare: 4.5 bytes per old byte, 8.5 above
// 2^31 - 2 bytes of old) and 64 MiB for the compressor and the scan.
std::uint64_t exact_diff_memory(std::uint64_t old_size, std::uint64_t new_size);

// The budget a diff runs under: `memory_limit` when given; without one,
// kFallbackMemoryLimit when the exact diff would need more than
// `physical_memory` (the machine's, 0 when not known: then none), else none
// (0).
std::uint64_t effective_memory_limit(std::uint64_t memory_limit, std::uint64_t old_size,
                                     std::uint64_t new_size, std::uint64_t physical_memory);

// How the bounded-memory diff spends a budget.
struct BoundedPlan {
  std::uint64_t stride = 0;    // one old position indexed every `stride` bytes
  std::uint64_t slots = 0;     // the index's table
  std::size_t compressor = 0;  // the compressor's blocks in flight
};

// The memory the bounded-memory diff sets aside beside its index and its
// compressor: the process's own, the scan's buffers, the threads' stacks.
inline constexpr std::uint64_t kBoundedBaseline = std::uint64_t{4} << 20;
// The compressor's least and greatest share. Below
// kBoundedParallelCompressor the serial compressor runs (libbz2's 7.6 MB);
// from there on the parallel one, given half the share as its budget for
// blocks in flight, since the second attempts at the end of the stream may
// double that.
inline constexpr std::uint64_t kBoundedMinCompressor = std::uint64_t{9} << 20;
inline constexpr std::uint64_t kBoundedParallelCompressor = std::uint64_t{24} << 20;
inline constexpr std::uint64_t kBoundedMaxCompressor = std::uint64_t{96} << 20;
// The strides the index may take, and the most positions it indexes: a
// denser index of a large file costs more time to build (its inserts miss
// the cache) than it gains in matches found.
inline constexpr std::uint64_t kBoundedMinStride = 8;
inline constexpr std::uint64_t kBoundedMaxStride = 4096;
inline constexpr std::uint64_t kBoundedMaxEntries = std::uint64_t{1} << 24;

// The least budget in which the bounded-memory diff runs, for an old file
// of `old_size` bytes, with `held` bytes of the inputs held in memory
// (inputs that could not be mapped).
std::uint64_t bounded_diff_minimum(std::uint64_t old_size, std::uint64_t held);

// The plan for `budget` bytes, or a plan with stride 0 when the budget is
// below bounded_diff_minimum().
BoundedPlan plan_bounded_diff(std::uint64_t old_size, std::uint64_t held, std::uint64_t budget);

}  // namespace bzdelta
