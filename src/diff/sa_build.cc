// Induced sorting (SA-IS), with these choices:
//  - the string is taken to end in a virtual sentinel smaller than every
//    character, so the empty suffix sorts first and a proper prefix before
//    the longer strings that start with it;
//  - no type array: a slot's sign tells during each induction pass whether
//    the suffix in front of it still has to be induced (the bitwise
//    complement marks the ones that do not), and types are recomputed from
//    the characters where needed;
//  - the reduced problem, its names and the recursion live inside the
//    suffix array itself; bucket tables live in its free part when they fit;
//  - the induction loops prefetch the characters they will read a fixed
//    distance ahead, because those loads are random and dominate the time.
#include "diff/sa_build.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>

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

// Bucket tables of one recursion level: the bucket pointers, and the
// character counts when there is room to keep them (otherwise they are
// recounted from the string each time).
template <typename I, typename C>
class BucketTables {
 public:
  BucketTables(const C* t, I n, I k, I* counts, I* buckets)
      : t_(t), n_(n), k_(k), counts_(counts), buckets_(buckets) {
    if (counts_ != nullptr) count(counts_);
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
      // Four interleaved histograms break the store-to-load chains on runs
      // of one byte value.
      I h[4][256] = {};
      I i = 0;
      for (; i + 4 <= n_; i += 4) {
        ++h[0][t_[i]];
        ++h[1][t_[i + 1]];
        ++h[2][t_[i + 2]];
        ++h[3][t_[i + 3]];
      }
      for (; i < n_; ++i) ++h[0][t_[i]];
      for (int c = 0; c < 256; ++c) cnt[c] = h[0][c] + h[1][c] + h[2][c] + h[3][c];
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

// Calls f(p) for every LMS position p (an S-type suffix preceded by an
// L-type one), from the right end of the string to the left.
template <typename I, typename C, typename F>
inline void each_lms_descending(const C* t, I n, F&& f) {
  if (n < 2) return;
  bool next_s = false;  // suffix n - 1 is L-type: it is larger than the sentinel
  C c1 = t[n - 1];
  for (I i = n - 2; i >= 0; --i) {
    const C c0 = t[i];
    const bool s = (c0 < c1) | ((c0 == c1) & next_s);
    if (!s && next_s) f(i + 1);
    next_s = s;
    c1 = c0;
  }
}

// First induction: from the LMS suffixes placed at their bucket ends in any
// order, sorts the LMS substrings. Afterwards sa[0 .. m) holds the LMS
// positions ordered by their substrings; returns m.
template <typename I, typename C>
I sort_lms_substrings(const C* t, I* sa, I n, BucketTables<I, C>& tables) {
  I* bkt = tables.buckets();
  // L pass. A positive slot still induces its predecessor; a complemented
  // one is an L-type suffix whose predecessor is S-type, kept for the S pass.
  tables.starts();
  {
    I j = n - 1;
    C c1 = t[j];
    I* b = sa + bkt[c1];
    *b++ = (j > 0 && t[j - 1] < c1) ? ~j : j;
    for (I i = 0; i < n; ++i) {
      if (i + kPrefetchDistance < n) prefetch_read(t, std::ptrdiff_t{sa[i + kPrefetchDistance]} - 1);
      j = sa[i];
      if (j > 0) {
        sa[i] = 0;
        --j;
        const C c0 = t[j];
        if (c0 != c1) {
          bkt[c1] = static_cast<I>(b - sa);
          c1 = c0;
          b = sa + bkt[c1];
        }
        *b++ = (j > 0 && t[j - 1] < c1) ? ~j : j;
      } else if (j < 0) {
        sa[i] = ~j;
      }
    }
  }
  // S pass. LMS suffixes are written complemented and stay so; everything
  // else is cleared once it has induced its predecessor.
  tables.ends();
  {
    C c1 = 0;
    I* b = sa + bkt[c1];
    for (I i = n - 1; i >= 0; --i) {
      if (i >= kPrefetchDistance) prefetch_read(t, std::ptrdiff_t{sa[i - kPrefetchDistance]} - 1);
      I j = sa[i];
      if (j > 0) {
        sa[i] = 0;
        --j;
        const C c0 = t[j];
        if (c0 != c1) {
          bkt[c1] = static_cast<I>(b - sa);
          c1 = c0;
          b = sa + bkt[c1];
        }
        // Position 0 starts no LMS substring and induces nothing: drop it.
        *--b = j == 0 ? 0 : (t[j - 1] > c1 ? ~j : j);
      }
    }
  }
  I m = 0;
  for (I i = 0; i < n; ++i) {
    const I v = sa[i];
    if (v < 0) sa[m++] = ~v;
  }
  return m;
}

// Final induction: from the sorted LMS suffixes at their bucket ends, fills
// sa[0 .. n) with the whole suffix array.
template <typename I, typename C>
void induce_all(const C* t, I* sa, I n, BucketTables<I, C>& tables) {
  I* bkt = tables.buckets();
  tables.starts();
  {
    I j = n - 1;
    C c1 = t[j];
    I* b = sa + bkt[c1];
    *b++ = (j > 0 && t[j - 1] < c1) ? ~j : j;
    for (I i = 0; i < n; ++i) {
      if (i + kPrefetchDistance < n) prefetch_read(t, std::ptrdiff_t{sa[i + kPrefetchDistance]} - 1);
      j = sa[i];
      sa[i] = ~j;
      if (j > 0) {
        --j;
        const C c0 = t[j];
        if (c0 != c1) {
          bkt[c1] = static_cast<I>(b - sa);
          c1 = c0;
          b = sa + bkt[c1];
        }
        *b++ = (j > 0 && t[j - 1] < c1) ? ~j : j;
      }
    }
  }
  tables.ends();
  {
    C c1 = 0;
    I* b = sa + bkt[c1];
    for (I i = n - 1; i >= 0; --i) {
      if (i >= kPrefetchDistance) prefetch_read(t, std::ptrdiff_t{sa[i - kPrefetchDistance]} - 1);
      I j = sa[i];
      if (j > 0) {
        --j;
        const C c0 = t[j];
        if (c0 != c1) {
          bkt[c1] = static_cast<I>(b - sa);
          c1 = c0;
          b = sa + bkt[c1];
        }
        *--b = (j == 0 || t[j - 1] > c1) ? ~j : j;
      } else {
        sa[i] = ~j;
      }
    }
  }
}

template <typename C>
inline bool substrings_equal(const C* a, const C* b, std::size_t len) {
  if constexpr (sizeof(C) == 1) {
    return std::memcmp(a, b, len) == 0;
  } else {
    return std::equal(a, a + len, b);
  }
}

// Owns a bucket table that did not fit into the suffix array's free part.
template <typename I>
struct HeapTable {
  std::unique_ptr<I[]> data;
  bool allocate(I k) {
    data.reset(new (std::nothrow) I[static_cast<std::size_t>(k)]);
    return data != nullptr;
  }
};

// Suffix array of t[0 .. n) (characters 0 .. k - 1) into sa[0 .. n); the
// slots sa[n .. n + fs) are free for the bucket tables and the recursion.
template <typename I, typename C>
IoResult<void> sais(const C* t, I* sa, I n, I k, I fs) {
  if (n == 0) return {};
  if (n == 1) {
    sa[0] = 0;
    return {};
  }
  I small_counts[256];
  I small_buckets[256];
  HeapTable<I> heap;
  auto make_tables = [&]() -> IoResult<BucketTables<I, C>> {
    if (k <= 256) return BucketTables<I, C>(t, n, k, small_counts, small_buckets);
    if (fs >= 2 * k) return BucketTables<I, C>(t, n, k, sa + n + fs - k, sa + n + fs - 2 * k);
    if (fs >= k) return BucketTables<I, C>(t, n, k, nullptr, sa + n + fs - k);
    if (!heap.allocate(k)) return Err(IoError::out_of_memory());
    return BucketTables<I, C>(t, n, k, nullptr, heap.data.get());
  };

  // Stage 1: sort the LMS substrings and name them.
  I m = 0;
  {
    auto made = make_tables();
    if (!made) return Err(std::move(made).error());
    BucketTables<I, C>& tables = made.value();
    std::fill(sa, sa + n, I{0});
    tables.ends();
    I* bkt = tables.buckets();
    each_lms_descending(t, n, [&](I p) { sa[--bkt[t[p]]] = p; });
    m = sort_lms_substrings(t, sa, n, tables);
  }
  heap.data.reset();

  I names = 0;
  if (m > 0) {
    // Length of each LMS substring (up to and including the next LMS
    // character; the last one runs into the sentinel), indexed by p / 2.
    std::fill(sa + m, sa + n, I{0});
    {
      I next = n;
      each_lms_descending(t, n, [&](I p) {
        sa[m + (p >> 1)] = next - p + 1;
        next = p;
      });
    }
    // Equal neighbours in the sorted order get equal names 1, 2, ...
    I prev = -1;
    I prev_len = 0;
    for (I i = 0; i < m; ++i) {
      if (i + kPrefetchDistance < m) {
        const I q = sa[i + kPrefetchDistance];
        prefetch_read(sa, std::ptrdiff_t{m} + (q >> 1));
        prefetch_read(t, q);
      }
      const I p = sa[i];
      const I len = sa[m + (p >> 1)];
      const bool same = prev >= 0 && len == prev_len && p + len <= n && prev + len <= n &&
                        substrings_equal(t + p, t + prev, static_cast<std::size_t>(len));
      if (!same) {
        ++names;
        prev = p;
        prev_len = len;
      }
      sa[m + (p >> 1)] = names;
    }
    // The reduced string, names in text order, at the end of the space.
    I j = n + fs;
    for (I i = n - 1; i >= m; --i) {
      if (sa[i] != 0) sa[--j] = sa[i] - 1;
    }
  }

  // Stage 2: sort the LMS suffixes through the reduced string.
  if (m > 0) {
    I* ra = sa + n + fs - m;
    if (names < m) {
      BZ_TRY((sais<I, I>(ra, sa, m, names, n + fs - 2 * m)));
    } else {
      for (I i = 0; i < m; ++i) sa[ra[i]] = i;
    }
    I j = m;
    each_lms_descending(t, n, [&](I p) { ra[--j] = p; });
    for (I i = 0; i < m; ++i) {
      if (i + kPrefetchDistance < m) prefetch_read(ra, sa[i + kPrefetchDistance]);
      sa[i] = ra[sa[i]];
    }
  }

  // Stage 3: place the sorted LMS suffixes at their bucket ends and induce.
  auto made = make_tables();
  if (!made) return Err(std::move(made).error());
  BucketTables<I, C>& tables = made.value();
  std::fill(sa + m, sa + n, I{0});
  tables.ends();
  I* bkt = tables.buckets();
  for (I i = m - 1; i >= 0; --i) {
    if (i >= kPrefetchDistance) prefetch_read(t, sa[i - kPrefetchDistance]);
    const I p = sa[i];
    sa[i] = 0;
    sa[--bkt[t[p]]] = p;
  }
  induce_all(t, sa, n, tables);
  return {};
}

}  // namespace

template <typename Index>
IoResult<void> build_suffix_array(ByteView old, std::span<Index> suffix_array) {
  static_assert(std::is_signed_v<Index>);
  const auto n = static_cast<Index>(old.size());
  suffix_array[0] = n;
  try {
    return sais<Index, std::uint8_t>(old.data(), suffix_array.data() + 1, n, 256, 0);
  } catch (const std::bad_alloc&) {
    return Err(IoError::out_of_memory());
  }
}

template IoResult<void> build_suffix_array<std::int32_t>(ByteView, std::span<std::int32_t>);
template IoResult<void> build_suffix_array<std::int64_t>(ByteView, std::span<std::int64_t>);

IoResult<SuffixArray> SuffixArray::build(ByteView old, bool wide) {
  SuffixArray result;
  const std::size_t slots = old.size() + 1;
  if (!wide && old.size() <= kMaxNarrowLength) {
    auto a = LargeArray<std::int32_t>::allocate(slots);
    if (!a) return Err(std::move(a).error());
    BZ_TRY(build_suffix_array<std::int32_t>(old, a->span()));
    result.array_ = std::move(a).value();
  } else {
    auto a = LargeArray<std::int64_t>::allocate(slots);
    if (!a) return Err(std::move(a).error());
    BZ_TRY(build_suffix_array<std::int64_t>(old, a->span()));
    result.array_ = std::move(a).value();
  }
  return result;
}

}  // namespace bzdelta
