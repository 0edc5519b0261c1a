#include "diff/fast_periodic.h"

#include <algorithm>
#include <cstring>

namespace bzdelta {

namespace {

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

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

}  // namespace

PeriodicRegions::PeriodicRegions(ByteView data) {
  const std::uint8_t* d = data.data();
  const std::uint64_t n = data.size();
  std::uint64_t block = 0;
  while (block + kPeriodWindow <= n) {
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
    // A region found from an earlier block already covers this one.
    if (regions_.empty() || regions_.back().end != end || regions_.back().period != q) {
      regions_.push_back({start, end, q});
    }
    // The next block that may hold a window outside this region.
    const std::uint64_t next = end >= kPeriodWindow ? end - kPeriodWindow + 1 : 0;
    block = std::max(block + kPeriodWindow, (next + kPeriodWindow - 1) / kPeriodWindow * kPeriodWindow);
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
