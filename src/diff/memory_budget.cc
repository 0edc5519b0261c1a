#include "diff/memory_budget.h"

#include <bzdelta/bzdelta.h>

#include <algorithm>

#include "diff/scan/sparse_finder.h"
#include "diff/suffix_array/induced_sort.h"

namespace bzdelta {

namespace {

constexpr std::uint64_t kExactOverhead = std::uint64_t{64} << 20;

// The table of an index of `old_size` bytes at `stride`: twice its
// entries, and one more so that a probe always meets an empty slot.
std::uint64_t slots_for(std::uint64_t old_size, std::uint64_t stride) {
  return 2 * SparseIndex::entries(old_size, stride) + 1;
}

// The least stride for an old file: at most kBoundedMaxEntries entries
// (whose numbers fit the table's 32 bits).
std::uint64_t least_stride(std::uint64_t old_size) {
  return std::max(kBoundedMinStride, old_size / kBoundedMaxEntries + 1);
}

}  // namespace

std::uint64_t exact_diff_memory(std::uint64_t old_size, std::uint64_t new_size) {
  const std::uint64_t index = old_size <= kMaxNarrowLength ? old_size / 2 * 9 : old_size / 2 * 17;
  return old_size + new_size + index + kExactOverhead;
}

std::uint64_t effective_memory_limit(std::uint64_t memory_limit, std::uint64_t old_size,
                                     std::uint64_t new_size, std::uint64_t physical_memory) {
  if (memory_limit != 0 || physical_memory == 0) return memory_limit;
  return exact_diff_memory(old_size, new_size) > physical_memory ? kFallbackMemoryLimit : 0;
}

std::uint64_t bounded_diff_minimum(std::uint64_t old_size, std::uint64_t held) {
  const std::uint64_t stride = std::max(kBoundedMaxStride, least_stride(old_size));
  return kBoundedBaseline + held + kBoundedMinCompressor +
         SparseIndex::kSlotBytes * slots_for(old_size, stride);
}

BoundedPlan plan_bounded_diff(std::uint64_t old_size, std::uint64_t held, std::uint64_t budget) {
  BoundedPlan plan;
  if (budget < bounded_diff_minimum(old_size, held)) return plan;
  const std::uint64_t room = budget - kBoundedBaseline - held;
  const std::uint64_t least_index =
      SparseIndex::kSlotBytes *
      slots_for(old_size, std::max(kBoundedMaxStride, least_stride(old_size)));
  // A quarter, and from twice the parallel compressor's least share on at
  // least that: compressing on the pool beside the scan is worth more than
  // a denser index.
  std::uint64_t compressor = std::clamp(room / 4, kBoundedMinCompressor, kBoundedMaxCompressor);
  if (room >= 2 * kBoundedParallelCompressor)
    compressor = std::max(compressor, kBoundedParallelCompressor);
  if (room < compressor + least_index) compressor = kBoundedMinCompressor;
  const std::uint64_t slots = (room - compressor) / SparseIndex::kSlotBytes;
  // The least stride whose table fits in `slots`.
  std::uint64_t stride = least_stride(old_size);
  if (slots_for(old_size, stride) > slots) {
    stride = std::max(stride, 2 * old_size / slots + 1);
    while (slots_for(old_size, stride) > slots) ++stride;
  }
  plan.stride = stride;
  plan.slots = slots_for(old_size, stride);
  plan.compressor = static_cast<std::size_t>(compressor);
  return plan;
}

}  // namespace bzdelta
