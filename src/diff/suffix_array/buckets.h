// The induced sort's basic tools: the prefetch of the induction loops, the
// byte histogram, and the bucket tables of one recursion level.
//
// Internal to induced_sort.cc, the one translation unit that includes it:
// the code keeps internal linkage there, so the compiler sees every call
// and inlines the hot loops as in a single file.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace bzdelta {
namespace {

// How many slots ahead the induction loops prefetch.
constexpr std::ptrdiff_t kPrefetchDistance = 32;

template <typename T>
inline void prefetch_read(const T* base, std::ptrdiff_t index) {
  // Integer arithmetic: the index may be outside the array for slots that do
  // not hold a position yet; a prefetch of such an address is harmless.
  __builtin_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(base) +
                                                   static_cast<std::uintptr_t>(index) * sizeof(T)),
                     0, 3);
}

// Adds the counts of the bytes t[b .. e) to cnt[0 .. 256). Four interleaved
// histograms break the store-to-load chains on runs of one byte value.
template <typename I>
void add_byte_counts(const std::uint8_t* t, I b, I e, I* cnt) {
  I h[4][256] = {};
  I i = b;
  for (; i + 4 <= e; i += 4) {
    ++h[0][t[i]];
    ++h[1][t[i + 1]];
    ++h[2][t[i + 2]];
    ++h[3][t[i + 3]];
  }
  for (; i < e; ++i) ++h[0][t[i]];
  for (int c = 0; c < 256; ++c) cnt[c] += h[0][c] + h[1][c] + h[2][c] + h[3][c];
}

// Bucket tables of one recursion level: the bucket pointers, and the
// character counts when there is room to keep them (otherwise they are
// recounted from the string each time).
template <typename I, typename C>
class BucketTables {
 public:
  // `counted`: counts already holds the character counts.
  BucketTables(const C* t, I n, I k, I* counts, I* buckets, bool counted = false)
      : t_(t), n_(n), k_(k), counts_(counts), buckets_(buckets) {
    if (counts_ != nullptr && !counted) count(counts_);
  }

  I* buckets() const { return buckets_; }

  // buckets[c] = first slot of bucket c.
  void starts() {
    const I* cnt = source();
    I sum = 0;
    for (I c = 0; c < k_; ++c) {
      const I v = cnt[c];
      buckets_[c] = sum;
      sum += v;
    }
  }
  // buckets[c] = one past the last slot of bucket c.
  void ends() {
    const I* cnt = source();
    I sum = 0;
    for (I c = 0; c < k_; ++c) {
      sum += cnt[c];
      buckets_[c] = sum;
    }
  }

 private:
  const I* source() {
    if (counts_ != nullptr) return counts_;
    count(buckets_);
    return buckets_;
  }

  void count(I* cnt) const {
    std::fill(cnt, cnt + k_, I{0});
    if constexpr (sizeof(C) == 1) {
      add_byte_counts(t_, I{0}, n_, cnt);
    } else {
      for (I i = 0; i < n_; ++i) ++cnt[t_[i]];
    }
  }

  const C* t_;
  I n_;
  I k_;
  I* counts_;
  I* buckets_;
};

// Owns a bucket table that did not fit into the suffix array's free part.
template <typename I>
struct HeapTable {
  std::unique_ptr<I[]> data;
  bool allocate(I k) {
    data.reset(new (std::nothrow) I[static_cast<std::size_t>(k)]);
    return data != nullptr;
  }
};

}  // namespace
}  // namespace bzdelta
