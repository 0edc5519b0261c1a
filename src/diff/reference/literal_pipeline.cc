/*
 * Runs the diff in one pass of control: two index arrays are allocated, the suffix sort fills
 * them, and a scan over the sorted positions writes the patch to the sink.
 */
#include "diff/reference/literal_pipeline.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>

#include "diff/reference/bisection.h"
#include "diff/reference/doubling_sort.h"
#include "diff/scan/effort_scan.h"
#include "diff/scan/scan_driver.h"

namespace bzdelta {

namespace {

// Memory from calloc must go back through free; the default delete[] would be undefined behaviour.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using IndexArray = std::unique_ptr<std::int64_t[], FreeDeleter>;

// Zero-filled without touching the pages: large blocks come from the system
// already zeroed.
IndexArray allocate_index_array(std::size_t count) {
  // A failed calloc yields an empty pointer, not an exception, so callers must test the result.
  return IndexArray(static_cast<std::int64_t*>(std::calloc(count, sizeof(std::int64_t))));
}

}  // namespace

IoResult<void> write_patch_stream_literal(ByteView old, ByteView neu, ByteSink& sink,
                                          const ProgressCallback* progress, unsigned level) {
  // The extra slot is for the empty suffix; an empty old file still gets one slot.
  const std::size_t slots = old.size() + 1;
  IndexArray suffix_array = allocate_index_array(slots);
  if (!suffix_array) return Err(IoError::out_of_memory());
  IndexArray group_of = allocate_index_array(slots);
  if (!group_of) return Err(IoError::out_of_memory());

  std::span<std::int64_t> sa(suffix_array.get(), slots);
  if (progress && *progress) (*progress)(ProgressPhase::kSorting, 0, 0);
  sort_suffixes(old, sa, std::span<std::int64_t>(group_of.get(), slots));
  SuffixArrayMatchFinder finder(sa, old, neu);
  ProgressMeter scanning(progress, ProgressPhase::kScanning, neu.size());
  // Levels 0 and 1 both take the plain scan. Every finder reads the same sorted array through sa,
  // so suffix_array must outlive the scan.
  auto result = level > 1
                    ? scan_at_level(
                          old, neu, level, [&] { return SuffixArrayMatchFinder(sa, old, neu); },
                          [&] { return SuffixArrayMatchFinder(sa, old, neu); }, sink, &scanning)
                    : scan_patch_stream(old, neu, finder, sink, &scanning);
  group_of.reset();
  return result;
}

}  // namespace bzdelta
