#include "diff/scan/lazy_order.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "common/thread_pool.h"
#include "diff/scan/periodic_regions.h"
#include "diff/suffix_array/induced_sort.h"

namespace bzdelta {

namespace {

// Compared bytes allowed per byte of the old file, on top of a fixed
// allowance, before the full sort takes over. One full sort costs about as
// much as comparing a few dozen bytes per suffix.
constexpr std::uint64_t kBudgetPerByte = 16;
constexpr std::uint64_t kBudgetBase = std::uint64_t{1} << 26;
// The sorts add their compared bytes to the shared count in steps of this.
constexpr std::uint64_t kReportStep = std::uint64_t{1} << 20;

struct OverBudget {};

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The length of the common prefix of old[a ..] and old[b ..], at least
// `from` (the caller knows the first `from` bytes equal) and at most
// `limit`. After kPeriodWindow equal bytes inside periodic regions of the
// same period on both sides, the comparison jumps to the first region's end.
std::uint64_t common_length(const std::uint8_t* old, std::uint64_t a, std::uint64_t b,
                            std::uint64_t from, std::uint64_t limit,
                            const PeriodicRegions& regions) {
  const std::uint8_t* x = old + a;
  const std::uint8_t* y = old + b;
  std::uint64_t i = from;
  std::uint64_t direct = 0;
  for (;;) {
    while (i + 8 <= limit) {
      const std::uint64_t d = load64(x + i) ^ load64(y + i);
      if (d != 0) return i + static_cast<std::uint64_t>(__builtin_ctzll(d)) / 8;
      i += 8;
      direct += 8;
      if (direct >= kPeriodWindow + 8) break;
    }
    if (i + 8 > limit) {
      while (i < limit && x[i] == y[i]) ++i;
      return i;
    }
    direct = 0;
    const std::uint64_t w = i - kPeriodWindow;
    const std::int64_t ra = regions.containing(a + w);
    if (ra < 0) continue;
    const std::int64_t rb = regions.containing(b + w);
    if (rb < 0 || regions[ra].period != regions[rb].period) continue;
    const std::uint64_t ea = regions[ra].end - (a + w);
    const std::uint64_t eb = regions[rb].end - (b + w);
    if (ea != eb) return w + std::min(ea, eb);
    i = w + ea;
  }
}

}  // namespace

template <typename Index>
bool LazySuffixOrder<Index>::suits(ByteView old, ByteView neu) {
  // Windows of the new file, spread over it, looked up at every position of
  // the old file: on a near-identical pair almost all of them are there. A
  // window of one repeated byte or of a short unit would be found in almost
  // any file and is not taken. Text is left to the full sort: its buckets
  // are few and large and its suffixes share long prefixes.
  constexpr std::size_t kSamples = 256;
  constexpr std::size_t kWindow = 16;
  constexpr std::size_t kSlots = 1024;  // open addressing, at most a quarter full
  const std::uint64_t l = old.size();
  const std::uint64_t n = neu.size();
  if (l < kWindow || n < kSamples * kWindow) return false;
  std::uint64_t keys[kSlots];
  std::uint32_t owner[kSlots];
  bool used[kSlots] = {};
  std::vector<std::uint64_t> where;
  std::uint64_t text = 0;
  auto slot_of = [](std::uint64_t v) {
    return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ull) >> 54) & (kSlots - 1);
  };
  for (std::size_t k = 0; k < kSamples; ++k) {
    const std::uint64_t q = (n - kWindow) / kSamples * k;
    const std::uint8_t* w = neu.data() + q;
    for (std::size_t j = 0; j < kWindow; ++j) text += (w[j] >= 0x20 && w[j] < 0x7f) || w[j] == '\n';
    const std::uint64_t v = load64(w);
    if ((v >> 8) == (v & 0x00FFFFFFFFFFFFFFull) || (v >> 16) == (v & 0x0000FFFFFFFFFFFFull) ||
        (v >> 32) == (v & 0xFFFFFFFFull)) {
      continue;
    }
    std::size_t s = slot_of(v);
    while (used[s] && keys[s] != v) s = (s + 1) & (kSlots - 1);
    if (used[s]) continue;  // the same first bytes as an earlier window
    used[s] = true;
    keys[s] = v;
    owner[s] = static_cast<std::uint32_t>(where.size());
    where.push_back(q);
  }
  if (text * 10 > kSamples * kWindow * 9) return false;
  if (where.size() < kSamples / 2) return false;
  std::vector<bool> found(where.size(), false);
  std::size_t hits = 0;
  for (std::uint64_t p = 0; p + kWindow <= l; ++p) {
    const std::uint64_t v = load64(old.data() + p);
    std::size_t s = slot_of(v);
    while (used[s]) {
      if (keys[s] == v) {
        const std::uint32_t i = owner[s];
        if (!found[i] && std::memcmp(old.data() + p, neu.data() + where[i], kWindow) == 0) {
          found[i] = true;
          ++hits;
        }
        break;
      }
      s = (s + 1) & (kSlots - 1);
    }
  }
  return hits * 10 >= where.size() * 9;
}

template <typename Index>
IoResult<LazySuffixOrder<Index>> LazySuffixOrder<Index>::build(ByteView old, ThreadPool& pool) {
  const std::uint64_t l = old.size();
  LazySuffixOrder order;
  order.old_ = old;
  order.budget_ = kBudgetBase + kBudgetPerByte * l;
  BZ_ASSIGN_OR_RETURN(order.array_, LargeArray<Index>::allocate(l + 1));
  order.starts_ = std::make_unique<std::uint64_t[]>(kBuckets + 1);
  order.state_ = std::make_unique<std::atomic<std::uint8_t>[]>(kBuckets);

  // Counts per piece of the old file, turned into each piece's first slot
  // in every bucket, so that the pieces place their suffixes at once.
  const std::size_t pieces = l < (std::uint64_t{1} << 20)
                                 ? 1
                                 : std::max<std::size_t>(1, std::min<std::size_t>(pool.size(), 16));
  std::vector<std::uint64_t> table(pieces * kBuckets, 0);
  const std::uint8_t* o = old.data();
  auto key = [&](std::uint64_t p) {
    return p + 1 < l ? pair_bucket(o[p], o[p + 1]) : byte_group(o[p]);
  };
  parallel_for(pool, l, pieces, [&](std::size_t piece, std::size_t b, std::size_t e) {
    std::uint64_t* c = table.data() + piece * kBuckets;
    for (std::size_t p = b; p < e; ++p) ++c[key(p)];
  });
  std::uint64_t* starts = order.starts_.get();
  std::uint64_t next = 1;  // slot 0: the empty suffix
  starts[0] = 0;
  for (std::size_t k = 1; k < kBuckets; ++k) {
    starts[k] = next;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      const std::uint64_t c = table[piece * kBuckets + k];
      table[piece * kBuckets + k] = next;
      next += c;
    }
  }
  starts[kBuckets] = next;
  Index* a = order.array_.data();
  a[0] = static_cast<Index>(l);
  parallel_for(pool, l, pieces, [&](std::size_t piece, std::size_t b, std::size_t e) {
    std::uint64_t* slot = table.data() + piece * kBuckets;
    for (std::size_t p = b; p < e; ++p) a[slot[key(p)]++] = static_cast<Index>(p);
  });
  for (std::size_t k = 0; k < kBuckets; ++k) {
    order.state_[k].store(starts[k + 1] - starts[k] <= 1 ? kSorted : kUnsorted,
                          std::memory_order_relaxed);
  }
  return order;
}

template <typename Index>
LazySuffixOrder<Index>::LazySuffixOrder(LazySuffixOrder&& other) noexcept
    : old_(other.old_),
      array_(std::move(other.array_)),
      starts_(std::move(other.starts_)),
      state_(std::move(other.state_)),
      budget_(other.budget_),
      compared_(other.compared_.load()),
      fallback_done_(other.fallback_done_.load()),
      fallback_failed_(other.fallback_failed_.load()),
      full_(std::move(other.full_)) {}

template <typename Index>
LazySuffixOrder<Index>::~LazySuffixOrder() = default;

template <typename Index>
std::size_t LazySuffixOrder<Index>::bucket_of(std::uint64_t i) const {
  const std::uint64_t* s = starts_.get();
  return static_cast<std::size_t>(std::upper_bound(s, s + kBuckets + 1, i) - s) - 1;
}

template <typename Index>
template <typename Less, typename Account>
bool LazySuffixOrder<Index>::sort_run_bucket(std::uint8_t c, Index* b, Index* e, Less& less,
                                             Account& account) const {
  // The bucket "c c" holds, for every maximal run old[s .. t) of c of
  // length R >= 2, the suffixes t - r for r = R down to 2: r bytes c, then
  // the byte after the run (or the end). Two such suffixes of r1 < r2
  // bytes c differ first at r1, where the shorter one has its run's next
  // byte: it is the smaller one if that byte is below c (or the end), else
  // the larger. So the bucket holds first the runs that end in a byte
  // below c, by r rising, then those that end above c, by r falling; among
  // equal r by the next byte, and among equal next bytes by the suffixes
  // at the runs' ends, which is one order for every r. Only that order of
  // the runs is sorted by comparison; the bucket follows from it.
  const std::uint64_t l = old_.size();
  const std::uint8_t* o = old_.data();
  struct Run {
    std::uint64_t key;  // bytes t .. t + 7 of the run's end, big-endian, zero-padded
    Index end;          // t
    Index len;          // R
  };
  std::vector<Run> runs;
  for (std::uint64_t p = 0; p + 1 < l;) {
    if (o[p] != c || o[p + 1] != c) {
      ++p;
      continue;
    }
    std::uint64_t t = p + 2;
    while (t < l && o[t] == c) ++t;
    std::uint64_t key = 0;
    if (l - t >= 8) {
      key = __builtin_bswap64(load64(o + t));
    } else {
      for (std::uint64_t j = 0; t + j < l; ++j) key |= std::uint64_t{o[t + j]} << (56 - 8 * j);
    }
    runs.push_back({key, static_cast<Index>(t), static_cast<Index>(t - p)});
    p = t;
  }
  account(runs.size());
  // By the suffix at the run's end: the end of the file first, then by the
  // next byte (the key's first byte) and onward.
  std::sort(runs.begin(), runs.end(), [&](const Run& x, const Run& y) {
    if (x.key != y.key) return x.key < y.key;
    const auto lx = l - static_cast<std::uint64_t>(x.end);
    const auto ly = l - static_cast<std::uint64_t>(y.end);
    // Equal keys: a suffix of fewer than 8 bytes is a prefix of the other.
    if (lx < 8 || ly < 8) return lx < ly;
    return less(x.end, y.end);
  });
  std::uint64_t total = 0;
  for (const Run& r : runs) total += static_cast<std::uint64_t>(r.len) - 1;
  if (total != static_cast<std::uint64_t>(e - b)) return false;
  // The runs that end below c, then those that end above: the end of the
  // file has the key 0, as a next byte of 0 may, and sorts first.
  auto below = [&](const Run& r) {
    return static_cast<std::uint64_t>(r.end) == l || (r.key >> 56) < c;
  };
  const auto split = std::partition_point(runs.begin(), runs.end(), below);
  std::vector<Run> low(runs.begin(), split);
  std::vector<Run> high(split, runs.end());
  runs.clear();
  runs.shrink_to_fit();
  Index* out = b;
  // Runs that end below c: for r = 2, 3, ... every run still as long, in
  // its order, each step dropping the runs of exactly r.
  for (std::uint64_t r = 2; !low.empty(); ++r) {
    std::size_t kept = 0;
    for (const Run& x : low) {
      *out++ = static_cast<Index>(static_cast<std::uint64_t>(x.end) - r);
      if (static_cast<std::uint64_t>(x.len) > r) low[kept++] = x;
    }
    low.resize(kept);
  }
  // Runs that end above c: by r falling, which is the reverse of r rising
  // with the runs in reverse order.
  Index* const high_begin = out;
  std::reverse(high.begin(), high.end());
  for (std::uint64_t r = 2; !high.empty(); ++r) {
    std::size_t kept = 0;
    for (const Run& x : high) {
      *out++ = static_cast<Index>(static_cast<std::uint64_t>(x.end) - r);
      if (static_cast<std::uint64_t>(x.len) > r) high[kept++] = x;
    }
    high.resize(kept);
  }
  std::reverse(high_begin, out);
  return true;
}

template <typename Index>
bool LazySuffixOrder<Index>::sort_bucket(std::size_t k, const PeriodicRegions& regions) const {
  const std::uint64_t l = old_.size();
  const std::uint8_t* o = old_.data();
  Index* b = array_.data() + starts_[k];
  Index* e = array_.data() + starts_[k + 1];
  const bool bounded = !fallback_failed_.load(std::memory_order_relaxed);
  std::uint64_t work = 0;
  auto account = [&](std::uint64_t bytes) {
    work += bytes;
    if (work < kReportStep) return;
    const std::uint64_t total = compared_.fetch_add(work, std::memory_order_relaxed) + work;
    work = 0;
    if (bounded && total > budget_) throw OverBudget{};
  };
  // Every suffix of the bucket starts with the same two bytes. The next
  // eight, read once per suffix, order most pairs; only suffixes that agree
  // on them are compared further.
  auto less = [&](Index x, Index y) {
    const auto p = static_cast<std::uint64_t>(x);
    const auto q = static_cast<std::uint64_t>(y);
    const std::uint64_t lp = l - p;
    const std::uint64_t lq = l - q;
    const std::uint64_t limit = std::min(lp, lq);
    const std::uint64_t c = common_length(o, p, q, 2, limit, regions);
    account(c);
    if (c == limit) return lp < lq;
    return o[p + c] < o[q + c];
  };
  struct Keyed {
    std::uint64_t key;  // the suffix's bytes 2 .. 9, big-endian, zero-padded
    Index pos;
  };
  const std::size_t group = (k - 1) / 257;
  const std::size_t second = (k - 1) % 257;
  if (second == group + 1) {
    try {
      return sort_run_bucket(static_cast<std::uint8_t>(group), b, e, less, account);
    } catch (const OverBudget&) {
      return false;
    } catch (const std::bad_alloc&) {
      // Without the room for the runs: by comparison as any other bucket.
    }
  }
  std::vector<Keyed> keyed;
  try {
    keyed.resize(static_cast<std::size_t>(e - b));
  } catch (const std::bad_alloc&) {
    // Without the room for the keys: the same order in place.
    try {
      std::sort(b, e, less);
    } catch (const OverBudget&) {
      return false;
    }
    compared_.fetch_add(work, std::memory_order_relaxed);
    return true;
  }
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const auto p = static_cast<std::uint64_t>(b[i]);
    std::uint64_t key = 0;
    if (l - p >= 10) {
      key = __builtin_bswap64(load64(o + p + 2));
    } else {
      for (std::uint64_t j = 2; p + j < l; ++j)
        key |= std::uint64_t{o[p + j]} << (56 - 8 * (j - 2));
    }
    keyed[i] = {key, b[i]};
  }
  // A shorter suffix pads with zeros, which never puts it after a longer
  // one it is a prefix of; equal keys are decided by the bytes.
  try {
    std::sort(keyed.begin(), keyed.end(), [&](const Keyed& x, const Keyed& y) {
      if (x.key != y.key) return x.key < y.key;
      return less(x.pos, y.pos);
    });
  } catch (const OverBudget&) {
    return false;
  }
  for (std::size_t i = 0; i < keyed.size(); ++i) b[i] = keyed[i].pos;
  compared_.fetch_add(work, std::memory_order_relaxed);
  return true;
}

template <typename Index>
bool LazySuffixOrder<Index>::build_fallback() const {
  std::lock_guard<std::mutex> lock(fallback_mu_);
  if (fallback_done_.load()) return true;
  if (fallback_failed_.load()) return false;
  auto full = LargeArray<Index>::allocate(old_.size() + 1);
  if (!full) {
    fallback_failed_.store(true);
    return false;
  }
  // On a pool of its own: the shared pool's threads may be waiting for the
  // bucket that this thread is completing.
  std::optional<ThreadPool> pool;
  try {
    pool.emplace(ThreadPool::shared().size());
  } catch (const std::bad_alloc&) {
  }
  SaBuildOptions options;
  options.pool = pool ? &*pool : nullptr;
  if (!build_suffix_array<Index>(old_, full->span(), options)) {
    fallback_failed_.store(true);
    return false;
  }
  full_ = std::move(*full);
  fallback_done_.store(true, std::memory_order_release);
  return true;
}

template <typename Index>
void LazySuffixOrder<Index>::publish(std::size_t k) const {
  state_[k].store(kSorted, std::memory_order_release);
  state_[k].notify_all();
}

template <typename Index>
void LazySuffixOrder<Index>::complete(std::size_t k, const PeriodicRegions& regions) const {
  std::uint8_t s = kUnsorted;
  if (state_[k].compare_exchange_strong(s, kSorting, std::memory_order_acq_rel)) {
    if (!fallback_done_.load(std::memory_order_acquire) && sort_bucket(k, regions)) {
      publish(k);
      return;
    }
    if (build_fallback()) {
      std::copy(full_.data() + starts_[k], full_.data() + starts_[k + 1],
                array_.data() + starts_[k]);
      publish(k);
      return;
    }
    // No memory for the full sort: gather the bucket again (a stopped sort
    // may have left some slots twice) and sort it whatever it costs.
    const std::uint64_t l = old_.size();
    const std::uint8_t* o = old_.data();
    std::uint64_t slot = starts_[k];
    for (std::uint64_t p = 0; p + 1 < l; ++p) {
      if (pair_bucket(o[p], o[p + 1]) == k) array_[slot++] = static_cast<Index>(p);
    }
    sort_bucket(k, regions);
    publish(k);
    return;
  }
  while (s != kSorted) {
    state_[k].wait(s, std::memory_order_acquire);
    s = state_[k].load(std::memory_order_acquire);
  }
}

template class LazySuffixOrder<std::int32_t>;
template class LazySuffixOrder<std::int64_t>;

}  // namespace bzdelta
