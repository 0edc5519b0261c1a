// The bounded-memory match finder: for pairs whose exact diff does not fit
// in the caller's memory budget.
//
// The old file is indexed sparsely: one entry every `stride` bytes, keyed
// by a hash of the kWindow bytes there, in an open-addressing table of a
// size fixed beforehand (memory: 8 bytes a slot, nothing else). A search
// at a cursor of the new file looks up the windows of the next `stride`
// positions of the new file (each position of the new file is looked up at
// most once over the whole scan: the look-ups run ahead of the cursor and
// remember what they found). A hit is verified in the old file, extended
// backward down to the cursor and forward, and kept as a candidate until
// the cursor passes its end. Any match of at least stride + kWindow - 1
// bytes holds an indexed window on its alignment within its first
// `stride` bytes, so it is found at its start; shorter ones may be missed.
// The answers are true matches (old[pos .. pos + len] equals the new
// file's bytes at the cursor) but not always the longest, and a long match
// is told in pieces of at least kExtendStep / 2 bytes: the scan driver
// then takes each next piece as the continuation of the alignment.
//
// Everything here runs on the scan's thread in a fixed order, so the
// answers depend only on the two files, the stride and the table's size.
//
// Internal to the diff engine; the tests include it.
#pragma once

#include <bzdelta/bytes.h>

#include <cstdint>
#include <vector>

#include "common/mapped_memory.h"
#include "common/progress.h"
#include "common/result.h"
#include "diff/scan/scan_driver.h"

namespace bzdelta {

class SparseIndex {
 public:
  // The bytes hashed at an indexed position.
  static constexpr std::uint64_t kWindow = 16;
  // The memory of a table of `slots` slots.
  static constexpr std::uint64_t kSlotBytes = 8;

  // Indexes old[k * stride .. + kWindow] for every k where that fits, in
  // a table of `slots` slots (at least twice the entries, see
  // entries()): the first position of each distinct window is kept.
  // `progress` hears of the old bytes indexed. Fails with "out of memory",
  // or cancelled_error() when the call is cancelled.
  static IoResult<SparseIndex> build(ByteView old, std::uint64_t stride, std::uint64_t slots,
                                     ProgressMeter* progress = nullptr);

  // The number of positions indexed for an old file of `old_size` bytes.
  static std::uint64_t entries(std::uint64_t old_size, std::uint64_t stride) {
    return old_size < kWindow ? 0 : (old_size - kWindow) / stride + 1;
  }

  // The hash of the kWindow bytes at `p`.
  static std::uint64_t hash(const std::uint8_t* p);
  // The hash of the window one byte on: `h` was the hash at p - 1.
  static std::uint64_t roll(std::uint64_t h, std::uint8_t out, std::uint8_t in) {
    return (h - out * kTopPower) * kMultiplier + in;
  }

  // The old position indexed under `h`, or kNone.
  static constexpr std::uint64_t kNone = ~std::uint64_t{0};
  std::uint64_t find(std::uint64_t h) const;
  // Tells the memory system that find(h) comes soon.
  void prefetch(std::uint64_t h) const;

  std::uint64_t stride() const { return stride_; }

 private:
  static constexpr std::uint64_t kMultiplier = 0x100000001b3ull;
  // kMultiplier to the power kWindow - 1, the weight of a window's first byte.
  static const std::uint64_t kTopPower;

  struct Slot {
    std::uint32_t check;  // the hash's high bits
    std::uint32_t entry;  // 1 + the index of the position (0: empty)
  };
  static std::uint64_t mix(std::uint64_t h);
  std::uint64_t slot_of(std::uint64_t mixed) const;

  LargeArray<Slot> slots_;
  std::uint64_t stride_ = 1;
};

class SparseMatchFinder {
 public:
  // The most bytes a candidate is verified forward at once.
  static constexpr std::uint64_t kExtendStep = std::uint64_t{1} << 16;
  // Positions of the new file with at least this many bytes of a known
  // candidate ahead of them are not looked up.
  static constexpr std::uint64_t kCoveredAhead = 64;
  // The most candidates kept at once; beyond, the one ending first goes.
  static constexpr std::size_t kMaxCandidates = 32;

  // Borrows all three for its lifetime. May throw std::bad_alloc.
  SparseMatchFinder(const SparseIndex& index, ByteView old, ByteView neu);

  // A match of new[cursor ..] in old (length 0: none known). Cursors come
  // in increasing order, as the scan driver asks.
  Match find(std::uint64_t cursor);

 private:
  struct Candidate {
    std::uint64_t new_start;
    std::uint64_t old_start;
    std::uint64_t new_end;  // verified up to here
    bool open;              // may go on beyond new_end
  };
  void extend(Candidate& c) const;
  void look_up(std::uint64_t q, std::uint64_t cursor);
  std::uint64_t hash_at(std::uint64_t q);

  const SparseIndex& index_;
  ByteView old_;
  ByteView new_;
  std::vector<Candidate> candidates_;
  std::uint64_t next_ = 0;  // the first position not looked up yet
  // The hashes of the windows at ahead_begin_ .. ahead_end_ - 1, by
  // position modulo kAhead, their slots prefetched as they were taken.
  static constexpr std::uint64_t kAhead = 16;
  std::uint64_t ahead_[kAhead] = {};
  std::uint64_t ahead_begin_ = 0;
  std::uint64_t ahead_end_ = 0;
};

}  // namespace bzdelta
