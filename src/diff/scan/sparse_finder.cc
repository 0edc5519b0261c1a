#include "diff/scan/sparse_finder.h"

#include <algorithm>
#include <bit>

#include "common/call_context.h"
#include "diff/scan/word_loops.h"

namespace bzdelta {

namespace {

// The number of leading equal bytes of a and b, at most `len`, eight at a
// time.
std::uint64_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t len) {
  std::uint64_t i = 0;
  for (; i + 8 <= len; i += 8) {
    const std::uint64_t x = scan_loops::load64(a + i) ^ scan_loops::load64(b + i);
    if (x != 0) {
      // The first unequal byte is the lowest set byte in memory order.
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::uint64_t>(std::countr_zero(x)) / 8;
      } else {
        return i + static_cast<std::uint64_t>(std::countl_zero(x)) / 8;
      }
    }
  }
  while (i < len && a[i] == b[i]) ++i;
  return i;
}

// How many old bytes the index's build reports at a time.
constexpr std::uint64_t kBuildStep = std::uint64_t{1} << 24;

}  // namespace

namespace {
constexpr std::uint64_t power(std::uint64_t base, std::uint64_t exponent) {
  std::uint64_t p = 1;
  for (std::uint64_t i = 0; i < exponent; ++i) p *= base;
  return p;
}
}  // namespace

const std::uint64_t SparseIndex::kTopPower = power(kMultiplier, kWindow - 1);

std::uint64_t SparseIndex::hash(const std::uint8_t* p) {
  std::uint64_t h = 0;
  for (std::uint64_t i = 0; i < kWindow; ++i) h = h * kMultiplier + p[i];
  return h;
}

std::uint64_t SparseIndex::mix(std::uint64_t h) {
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  h ^= h >> 32;
  h *= 0x94d049bb133111ebull;
  return h ^ (h >> 31);
}

std::uint64_t SparseIndex::slot_of(std::uint64_t mixed) const {
  // Apart from the check, which takes the high bits.
  return (mixed * 0x9e3779b97f4a7c15ull) % slots_.size();
}

IoResult<SparseIndex> SparseIndex::build(ByteView old, std::uint64_t stride, std::uint64_t slots,
                                         ProgressMeter* progress) {
  SparseIndex index;
  index.stride_ = std::max<std::uint64_t>(stride, 1);
  const std::uint64_t entries = SparseIndex::entries(old.size(), index.stride_);
  slots = std::max<std::uint64_t>(slots, 2 * entries + 1);
  // Written at random all over: huge pages spare most of its TLB misses.
  BZDELTA_ASSIGN_OR_RETURN(index.slots_, LargeArray<Slot>::allocate(slots, PageHint::kHugePages));
  Slot* table = index.slots_.data();
  std::uint64_t next_report = kBuildStep;
  // In batches: the slots of a batch are found and prefetched, then filled
  // in order.
  constexpr std::uint64_t kBatch = 16;
  std::uint64_t mixed[kBatch];
  for (std::uint64_t first = 0; first < entries; first += kBatch) {
    const std::uint64_t p = first * index.stride_;
    if (p >= next_report) {
      next_report += kBuildStep;
      if (progress && !progress->report(p)) return Err(cancelled_error());
      if (!progress && call_cancelled()) return Err(cancelled_error());
    }
    const std::uint64_t count = std::min(kBatch, entries - first);
    for (std::uint64_t k = 0; k < count; ++k) {
      mixed[k] = mix(hash(old.data() + (first + k) * index.stride_));
      __builtin_prefetch(table + index.slot_of(mixed[k]), 1, 3);
    }
    for (std::uint64_t k = 0; k < count; ++k) {
      const auto check = static_cast<std::uint32_t>(mixed[k] >> 32);
      std::uint64_t s = index.slot_of(mixed[k]);
      // Linear probing; a window seen before keeps its first position.
      while (table[s].entry != 0 && table[s].check != check) s = s + 1 == slots ? 0 : s + 1;
      if (table[s].entry == 0) table[s] = Slot{check, static_cast<std::uint32_t>(first + k + 1)};
    }
  }
  if (progress) progress->finish();
  return index;
}

void SparseIndex::prefetch(std::uint64_t h) const {
  __builtin_prefetch(slots_.data() + slot_of(mix(h)), 0, 3);
}

std::uint64_t SparseIndex::find(std::uint64_t h) const {
  const std::uint64_t mixed = mix(h);
  const auto check = static_cast<std::uint32_t>(mixed >> 32);
  const Slot* table = slots_.data();
  const std::uint64_t n = slots_.size();
  for (std::uint64_t s = slot_of(mixed);; s = s + 1 == n ? 0 : s + 1) {
    if (table[s].entry == 0) return kNone;
    if (table[s].check == check) return (table[s].entry - 1) * stride_;
  }
}

SparseMatchFinder::SparseMatchFinder(const SparseIndex& index, ByteView old, ByteView neu)
    : index_(index), old_(old), new_(neu) {
  candidates_.reserve(kMaxCandidates + 1);
}

void SparseMatchFinder::extend(Candidate& c) const {
  const std::uint64_t old_end = c.old_start + (c.new_end - c.new_start);
  if (old_end >= old_.size() || c.new_end >= new_.size()) {
    c.open = false;
    return;
  }
  const std::uint64_t room = std::min(new_.size() - c.new_end, old_.size() - old_end);
  const std::uint64_t step = std::min(room, kExtendStep);
  const std::uint64_t len = common_prefix(old_.data() + old_end, new_.data() + c.new_end, step);
  c.new_end += len;
  c.open = len == step && step < room;
}

std::uint64_t SparseMatchFinder::hash_at(std::uint64_t q) {
  // The hashes are rolled kAhead positions ahead of the look-ups, so that
  // the table's lines are on their way when they are looked at.
  if (q < ahead_begin_ || q >= ahead_end_) {
    ahead_begin_ = ahead_end_ = q;
  } else {
    ahead_begin_ = q;
  }
  const std::uint64_t last = new_.size() - SparseIndex::kWindow;  // the last window's start
  const std::uint64_t end = std::min(q + kAhead, last + 1);
  for (; ahead_end_ < end; ++ahead_end_) {
    const std::uint64_t a = ahead_end_;
    const std::uint64_t h = a > ahead_begin_
                                ? SparseIndex::roll(ahead_[(a - 1) % kAhead], new_[a - 1],
                                                    new_[a - 1 + SparseIndex::kWindow])
                                : SparseIndex::hash(new_.data() + a);
    ahead_[a % kAhead] = h;
    index_.prefetch(h);
  }
  return ahead_[q % kAhead];
}

void SparseMatchFinder::look_up(std::uint64_t q, std::uint64_t cursor) {
  for (const Candidate& c : candidates_) {
    if (c.new_start <= q && q + kCoveredAhead <= c.new_end) return;
  }
  const std::uint64_t p = index_.find(hash_at(q));
  if (p == SparseIndex::kNone) return;
  // A hit on the alignment of a candidate that reaches q adds nothing.
  for (const Candidate& c : candidates_) {
    if (c.new_start <= q && q < c.new_end && p - q == c.old_start - c.new_start) return;
  }
  Candidate found{q, p, q, true};
  extend(found);
  // Shorter than the window: two windows that hash alike.
  if (found.new_end - q < SparseIndex::kWindow) return;
  while (found.new_start > cursor && found.old_start > 0 &&
         old_[found.old_start - 1] == new_[found.new_start - 1]) {
    --found.new_start;
    --found.old_start;
  }
  if (candidates_.size() == kMaxCandidates) {
    const auto first_to_end = std::min_element(
        candidates_.begin(), candidates_.end(),
        [](const Candidate& a, const Candidate& b) { return a.new_end < b.new_end; });
    candidates_.erase(first_to_end);
  }
  candidates_.push_back(found);
}

Match SparseMatchFinder::find(std::uint64_t cursor) {
  // Open candidates near their verified end are verified further; a
  // candidate the cursor has gone past is picked up at the cursor (the
  // bytes up to new_end are known equal). Then those the cursor has passed
  // go.
  for (Candidate& c : candidates_) {
    if (!c.open || c.new_end >= cursor + kExtendStep / 2) continue;
    if (c.new_end < cursor) {
      c.old_start += cursor - c.new_start;
      c.new_start = cursor;
      c.new_end = cursor;
    }
    extend(c);
  }
  std::erase_if(candidates_, [&](const Candidate& c) { return c.new_end <= cursor; });
  const std::uint64_t n = new_.size();
  if (n >= SparseIndex::kWindow) {
    const std::uint64_t stop = std::min(cursor + index_.stride(), n - SparseIndex::kWindow + 1);
    if (next_ < cursor) next_ = cursor;
    for (; next_ < stop; ++next_) look_up(next_, cursor);
  }
  Match best;
  for (const Candidate& c : candidates_) {
    if (c.new_start > cursor) continue;
    const std::uint64_t len = c.new_end - cursor;
    if (len > best.len) best = Match{c.old_start + (cursor - c.new_start), len};
  }
  return best;
}

}  // namespace bzdelta
