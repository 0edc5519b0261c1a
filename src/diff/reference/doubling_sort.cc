#include "diff/reference/doubling_sort.h"

#include <array>
#include <utility>
#include <vector>

#include "diff/reference/doubling_sort_testing.h"

namespace bzdelta {
namespace {

// Groups shorter than this are split by repeated selection of the smallest key.
constexpr std::int64_t kSelectionThreshold = 16;

// One pending step of a split. A kSplit frame sorts slots [a, a + b); a
// kFinish frame numbers the equal-key part [a, b) of an already partitioned
// group and then sorts its larger-key part [b, c). A kFinish frame sits below
// the kSplit of its smaller-key part, so that part (and everything it splits
// into) is done before the equal part's group number is written.
struct SplitFrame {
  enum Kind : std::uint8_t { kSplit, kFinish } kind;
  std::int64_t a, b, c;
};

class GroupSplitter {
 public:
  GroupSplitter(std::int64_t* suffix_array, std::int64_t* group_of, std::int64_t prefix_len,
                std::vector<SplitFrame>& work)
      : sa_(suffix_array), group_of_(group_of), h_(prefix_len), work_(work) {}

  void run(std::int64_t start, std::int64_t len) {
    work_.clear();
    work_.push_back({SplitFrame::kSplit, start, len, 0});
    while (!work_.empty()) {
      SplitFrame f = work_.back();
      work_.pop_back();
      if (f.kind == SplitFrame::kFinish) {
        number_equal_part(f.a, f.b);
        if (f.c > f.b) split_from(f.b, f.c - f.b);
      } else {
        split_from(f.a, f.b);
      }
    }
  }

 private:
  std::int64_t key(std::int64_t slot) const { return group_of_[sa_[slot] + h_]; }
  void swap_slots(std::int64_t a, std::int64_t b) { std::swap(sa_[a], sa_[b]); }

  // Splits [start, start + len); the larger-key part of each partition is
  // handled by looping, the smaller-key part by a frame on the work list.
  void split_from(std::int64_t start, std::int64_t len) {
    for (;;) {
      if (len < kSelectionThreshold) {
        select_smallest(start, len);
        return;
      }
      const std::int64_t end = start + len;
      const std::int64_t x = key(start + len / 2);
      std::int64_t lt = 0, eq = 0;
      for (std::int64_t i = start; i < end; ++i) {
        const std::int64_t v = key(i);
        if (v < x) {
          ++lt;
        } else if (v == x) {
          ++eq;
        }
      }
      const std::int64_t jj = start + lt;
      const std::int64_t kk = jj + eq;

      std::int64_t i = start, j = 0, k = 0;
      while (i < jj) {
        const std::int64_t v = key(i);
        if (v < x) {
          ++i;
        } else if (v == x) {
          swap_slots(i, jj + j);
          ++j;
        } else {
          swap_slots(i, kk + k);
          ++k;
        }
      }
      while (jj + j < kk) {
        if (key(jj + j) == x) {
          ++j;
        } else {
          swap_slots(jj + j, kk + k);
          ++k;
        }
      }

      if (jj > start) {
        if (jj - start < kSelectionThreshold) {
          select_smallest(start, jj - start);
        } else {
          work_.push_back({SplitFrame::kFinish, jj, kk, end});
          work_.push_back({SplitFrame::kSplit, start, jj - start, 0});
          return;
        }
      }
      number_equal_part(jj, kk);
      if (end <= kk) return;
      start = kk;
      len = end - kk;
    }
  }

  void number_equal_part(std::int64_t jj, std::int64_t kk) {
    for (std::int64_t t = jj; t < kk; ++t) group_of_[sa_[t]] = kk - 1;
    if (kk - jj == 1) sa_[jj] = -1;
  }

  // Repeatedly collects the suffixes of smallest key at the front; collected
  // suffixes keep the order in which they were met.
  void select_smallest(std::int64_t start, std::int64_t len) {
    const std::int64_t end = start + len;
    std::int64_t k = start;
    while (k < end) {
      std::int64_t j = 1;
      std::int64_t x = key(k);
      for (std::int64_t i = 1; k + i < end; ++i) {
        const std::int64_t v = key(k + i);
        if (v < x) {
          x = v;
          j = 0;
        }
        if (v == x) {
          swap_slots(k + j, k + i);
          ++j;
        }
      }
      for (std::int64_t t = k; t < k + j; ++t) group_of_[sa_[t]] = k + j - 1;
      if (j == 1) sa_[k] = -1;
      k += j;
    }
  }

  std::int64_t* sa_;
  std::int64_t* group_of_;
  std::int64_t h_;
  std::vector<SplitFrame>& work_;
};

// Buckets the suffixes by their first byte. A single-suffix bucket of byte 0
// is deliberately left unmarked; the first doubling pass makes it a singleton.
void first_pass(ByteView old, std::int64_t* sa, std::int64_t* group_of) {
  const auto L = static_cast<std::int64_t>(old.size());
  std::array<std::int64_t, 256> buckets{};
  for (std::uint8_t c : old) ++buckets[c];
  for (int c = 1; c < 256; ++c) buckets[c] += buckets[c - 1];
  for (int c = 255; c > 0; --c) buckets[c] = buckets[c - 1];
  buckets[0] = 0;
  for (std::int64_t p = 0; p < L; ++p) {
    const std::uint8_t c = old[p];
    ++buckets[c];
    sa[buckets[c]] = p;
  }
  sa[0] = L;
  for (std::int64_t p = 0; p < L; ++p) group_of[p] = buckets[old[p]];
  group_of[L] = 0;
  for (int c = 1; c < 256; ++c) {
    if (buckets[c] == buckets[c - 1] + 1) sa[buckets[c]] = -1;
  }
  sa[0] = -1;
}

void doubling_pass(std::int64_t* sa, std::int64_t* group_of, std::int64_t slots,
                   std::int64_t prefix_len, std::vector<SplitFrame>& work) {
  GroupSplitter splitter(sa, group_of, prefix_len, work);
  std::int64_t run = 0;
  std::int64_t i = 0;
  while (i < slots) {
    if (sa[i] < 0) {
      run -= sa[i];
      i -= sa[i];
    } else {
      if (run != 0) sa[i - run] = -run;
      const std::int64_t n = group_of[sa[i]] + 1 - i;
      splitter.run(i, n);
      i += n;
      run = 0;
    }
  }
  if (run != 0) sa[i - run] = -run;
}

void sort_impl(ByteView old, std::span<std::int64_t> suffix_array, std::span<std::int64_t> group_of,
               const SortPassObserver* observer) {
  std::int64_t* sa = suffix_array.data();
  std::int64_t* groups = group_of.data();
  const auto slots = static_cast<std::int64_t>(old.size()) + 1;

  first_pass(old, sa, groups);
  if (observer) (*observer)(0, suffix_array, group_of);

  std::vector<SplitFrame> work;
  for (std::int64_t h = 1; sa[0] != -slots; h *= 2) {
    doubling_pass(sa, groups, slots, h, work);
    if (observer) (*observer)(h, suffix_array, group_of);
  }

  for (std::int64_t p = 0; p < slots; ++p) sa[groups[p]] = p;
}

}  // namespace

void sort_suffixes(ByteView old, std::span<std::int64_t> suffix_array,
                   std::span<std::int64_t> group_of) {
  sort_impl(old, suffix_array, group_of, nullptr);
}

void sort_suffixes(ByteView old, std::span<std::int64_t> suffix_array,
                   std::span<std::int64_t> group_of, const SortPassObserver& observer) {
  sort_impl(old, suffix_array, group_of, observer ? &observer : nullptr);
}

void split_group(std::span<std::int64_t> suffix_array, std::span<std::int64_t> group_of,
                 std::int64_t start, std::int64_t len, std::int64_t prefix_len) {
  std::vector<SplitFrame> work;
  GroupSplitter(suffix_array.data(), group_of.data(), prefix_len, work).run(start, len);
}

}  // namespace bzdelta
