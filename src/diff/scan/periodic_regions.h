// Periodic regions of a byte string: maximal stretches that repeat a short
// unit (a run of one byte value is the unit of length 1). The match search
// uses them to answer comparisons inside such stretches without walking
// them byte by byte.
#pragma once

#include <bzdelta/bytes.h>

#include <cstdint>
#include <vector>

namespace bzdelta {

class ThreadPool;

// The longest unit a region may repeat.
inline constexpr std::uint32_t kMaxPeriod = 32;
// Comparisons look a region up only after this many equal bytes; it is at
// least twice kMaxPeriod, so a window of this length lies in at most one
// region and has that region's period as its own smallest period.
inline constexpr std::uint64_t kPeriodWindow = 64;

struct PeriodicRegion {
  std::uint64_t start = 0;
  std::uint64_t end = 0;     // one past the last byte
  std::uint32_t period = 0;  // the smallest period, 1 .. kMaxPeriod
};

// All maximal regions data[start .. end) with data[i] == data[i + period]
// for start <= i < end - period, of smallest period <= kMaxPeriod, that
// contain an aligned block of kPeriodWindow bytes (so every such region of
// at least 2 * kPeriodWindow - 1 bytes is found), in increasing order.
class PeriodicRegions {
 public:
  PeriodicRegions() = default;
  // With a pool, large data is searched in pieces at once; the regions are
  // the same. May throw std::bad_alloc.
  explicit PeriodicRegions(ByteView data, ThreadPool* pool = nullptr);

  // The index of the region that holds data[pos .. pos + kPeriodWindow), or
  // -1 when there is none.
  std::int64_t containing(std::uint64_t pos) const;
  // The first position at or after `pos` where a window could lie in a region
  // (the start of the next region, or pos itself when pos is in one).
  std::uint64_t next_candidate(std::uint64_t pos) const;

  const PeriodicRegion& operator[](std::size_t i) const { return regions_[i]; }
  std::size_t size() const { return regions_.size(); }

 private:
  std::vector<PeriodicRegion> regions_;
};

}  // namespace bzdelta
