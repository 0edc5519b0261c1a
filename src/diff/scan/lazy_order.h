// The suffix array of the old file, completed only where the searches look.
//
// A counting pass places every suffix into the bucket of its first two bytes
// (the empty suffix and the one-byte suffix each have a bucket of their
// own), at the slots the bucket holds in the sorted array: the buckets are
// the sorted array's ranges, only the order inside each is missing. A
// bucket is sorted the first time a search reads one of its slots, by
// comparing its suffixes from their third byte on. A search that compares
// the tail with a suffix of another bucket needs no slot at all: the order
// and the common length (0 or 1) follow from the two buckets' first bytes.
// So the searches of a near-identical pair, a few per entry, sort a small
// part of the array; every slot that is read holds what the full array
// holds there.
//
// That pays where the buckets are small and their suffixes differ early:
// on old files of evenly spread bytes (compressed data), where a pair
// without similarity searches at almost every byte of the new file and the
// sorts run on the searching threads. Runs of one byte or text put large
// parts of the file into a few buckets, which a comparison sort handles
// far worse than the full sort; `suits` tells the two kinds apart. Should
// comparisons walk long repeats all the same, past a budget of compared
// bytes the remaining buckets are copied from a full sort instead.
#pragma once

#include <bzdelta/bytes.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "common/mapped_memory.h"
#include "common/result.h"

namespace bzdelta {

class ThreadPool;
class PeriodicRegions;

template <typename Index>
class LazySuffixOrder {
 public:
  // One bucket for the empty suffix, then for each first byte c the
  // one-byte suffix "c" followed by the 256 buckets "c d".
  static constexpr std::size_t kBuckets = 1 + 256 * 257;

  // The bucket of the suffixes that start with the bytes b0 b1.
  static constexpr std::size_t pair_bucket(unsigned b0, unsigned b1) {
    return 1 + 257 * std::size_t{b0} + 1 + b1;
  }
  // The first bucket of the suffixes that start with b0 (the one-byte one).
  static constexpr std::size_t byte_group(unsigned b0) { return 1 + 257 * std::size_t{b0}; }

  // Whether `neu` looks near-identical to `old` (binary, not text), judged
  // on a sample: then the searches are few and reach few buckets.
  static bool suits(ByteView old, ByteView neu);

  // Places the L + 1 suffixes of `old` into their buckets, on `pool`.
  // Fails only with "out of memory"; may throw std::bad_alloc.
  static IoResult<LazySuffixOrder> build(ByteView old, ThreadPool& pool);

  LazySuffixOrder(LazySuffixOrder&&) noexcept;
  ~LazySuffixOrder();

  // The array; a slot holds its final value once its bucket is sorted.
  std::span<const Index> array() const { return array_.span(); }
  // The first slot of bucket k (k <= kBuckets: one past the last slot).
  std::uint64_t start(std::size_t k) const { return starts_[k]; }
  // The bucket that holds slot i.
  std::size_t bucket_of(std::uint64_t i) const;

  // Sorts bucket k unless it is sorted, or waits while another thread sorts
  // it. `old_regions` are the periodic regions of the old file. Safe to
  // call from any number of threads; never throws.
  void ensure(std::size_t k, const PeriodicRegions& old_regions) const {
    if (state_[k].load(std::memory_order_acquire) != kSorted) complete(k, old_regions);
  }

  // Bytes compared by the sorts so far, and whether the full sort was
  // needed (for measurements and tests).
  std::uint64_t compared() const { return compared_.load(); }
  bool fell_back() const { return fallback_done_.load(); }
  // For tests: the budget of compared bytes before the full sort takes over.
  void set_budget(std::uint64_t bytes) { budget_ = bytes; }

 private:
  static constexpr std::uint8_t kUnsorted = 0;
  static constexpr std::uint8_t kSorting = 1;
  static constexpr std::uint8_t kSorted = 2;

  LazySuffixOrder() = default;
  void complete(std::size_t k, const PeriodicRegions& old_regions) const;
  // Sorts bucket k by comparison; false when the budget ran out (the
  // bucket's slots are then in no particular order, possibly repeated).
  bool sort_bucket(std::size_t k, const PeriodicRegions& old_regions) const;
  // The same for the bucket of two bytes c, from the order of its runs.
  template <typename Less, typename Account>
  bool sort_run_bucket(std::uint8_t c, Index* b, Index* e, Less& less, Account& account) const;
  // Builds the full array once; false when it cannot be had.
  bool build_fallback() const;
  void publish(std::size_t k) const;

  ByteView old_;
  LargeArray<Index> array_;
  std::unique_ptr<std::uint64_t[]> starts_;  // kBuckets + 1
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
  std::uint64_t budget_ = 0;
  mutable std::atomic<std::uint64_t> compared_{0};
  mutable std::atomic<bool> fallback_done_{false};
  mutable std::atomic<bool> fallback_failed_{false};
  mutable std::mutex fallback_mu_;
  mutable LargeArray<Index> full_;
};

extern template class LazySuffixOrder<std::int32_t>;
extern template class LazySuffixOrder<std::int64_t>;

}  // namespace bzdelta
