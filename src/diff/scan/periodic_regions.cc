#include "diff/scan/periodic_regions.h"

#include <algorithm>
#include <cstring>

#include "common/thread_pool.h"
#include "diff/scan/word_loops.h"

namespace bzdelta {

namespace {

using scan_loops::load64;

// Whether block[i] == block[i - q] for every i in [from, to).
bool repeats(const std::uint8_t* d, std::uint64_t from, std::uint64_t to, std::uint32_t q) {
  std::uint64_t i = from;
  for (; i + 8 <= to; i += 8) {
    if (load64(d + i) != load64(d + i - q)) return false;
  }
  for (; i < to; ++i) {
    if (d[i] != d[i - q]) return false;
  }
  return true;
}

// Appends r unless the last region is the same one, found from an earlier
// block.
void append_region(std::vector<PeriodicRegion>& out, const PeriodicRegion& r) {
  if (out.empty() || out.back().end != r.end || out.back().period != r.period) out.push_back(r);
}

// The regions found from the blocks that start in [first, last) (multiples
// of kPeriodWindow), appended to `out`. A region may reach beyond the range
// on either side.
void find_regions(ByteView data, std::uint64_t first, std::uint64_t last,
                  std::vector<PeriodicRegion>& out) {
  const std::uint8_t* d = data.data();
  const std::uint64_t n = data.size();
  std::uint64_t block = first;
  while (block < last && block + kPeriodWindow <= n) {
    // Smallest period of this block: most blocks of ordinary data fail every
    // period at the first word.
    std::uint32_t q = 0;
    for (std::uint32_t p = 1; p <= kMaxPeriod; ++p) {
      if (repeats(d + block, p, kPeriodWindow, p)) {
        q = p;
        break;
      }
    }
    if (q == 0) {
      block += kPeriodWindow;
      continue;
    }
    std::uint64_t start = block;
    while (start > 0 && d[start - 1] == d[start - 1 + q]) --start;
    std::uint64_t end = block + kPeriodWindow;
    while (end + 8 <= n && load64(d + end) == load64(d + end - q)) end += 8;
    while (end < n && d[end] == d[end - q]) ++end;
    append_region(out, {start, end, q});
    // The next block that may hold a window outside this region.
    const std::uint64_t next = end >= kPeriodWindow ? end - kPeriodWindow + 1 : 0;
    block =
        std::max(block + kPeriodWindow, (next + kPeriodWindow - 1) / kPeriodWindow * kPeriodWindow);
  }
}

}  // namespace

PeriodicRegions::PeriodicRegions(ByteView data, ThreadPool* pool) {
  constexpr std::uint64_t kMinPiece = std::uint64_t{1} << 20;
  const std::uint64_t n = data.size();
  const std::uint64_t pieces =
      pool == nullptr
          ? 1
          : std::min<std::uint64_t>(pool->size(), std::max<std::uint64_t>(1, n / kMinPiece));
  if (pieces <= 1) {
    find_regions(data, 0, n, regions_);
    return;
  }
  // Pieces of whole blocks. A block is skipped only when it lies inside a
  // region already found, and a piece that starts inside such a region finds
  // the same region again (its smallest period is the block's): dropping
  // that repeat at each seam gives the serial list.
  std::vector<std::vector<PeriodicRegion>> found(pieces);
  parallel_for(
      *pool, n, pieces,
      [&](std::size_t k, std::size_t from, std::size_t to) {
        find_regions(data, from, to, found[k]);
      },
      kPeriodWindow);
  std::size_t total = 0;
  for (const auto& f : found) total += f.size();
  regions_.reserve(total);
  for (const auto& f : found) {
    for (const PeriodicRegion& r : f) append_region(regions_, r);
  }
}

std::int64_t PeriodicRegions::containing(std::uint64_t pos) const {
  // The region with the largest start <= pos is the only candidate: regions
  // of different periods overlap by fewer than kPeriodWindow bytes.
  auto it = std::upper_bound(regions_.begin(), regions_.end(), pos,
                             [](std::uint64_t p, const PeriodicRegion& r) { return p < r.start; });
  if (it == regions_.begin()) return -1;
  --it;
  if (pos + kPeriodWindow > it->end) return -1;
  return it - regions_.begin();
}

std::uint64_t PeriodicRegions::next_candidate(std::uint64_t pos) const {
  auto it = std::upper_bound(regions_.begin(), regions_.end(), pos,
                             [](std::uint64_t p, const PeriodicRegion& r) { return p < r.start; });
  if (it != regions_.begin() && std::prev(it)->end > pos) return pos;
  return it == regions_.end() ? UINT64_MAX : it->start;
}

}  // namespace bzdelta
