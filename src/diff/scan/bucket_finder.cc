#include "diff/scan/bucket_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/call_context.h"

namespace bzdelta {

namespace {

// A group this small is looked in without trying later offsets.
constexpr std::uint32_t kTinyGroup = 8;
// The offsets of the tail tried for a smaller group.
constexpr std::uint64_t kMaxShift = 64;
// Holes longer than old's final run are looked for directly up to this
// length; longer ones show up among the group's suffixes.
constexpr std::uint64_t kDirectHoleCheck = kMaxShift + 2;
// More suffixes than this of the longest shared prefix: give up.
constexpr std::size_t kMaxTies = std::size_t{1} << 20;
// How many group entries ahead the old file is prefetched.
constexpr std::uint32_t kPrefetch = 16;
// The counting sort's pieces: at most this many, of at least this many positions.
constexpr std::size_t kMaxPieces = 16;
constexpr std::size_t kMinPiece = std::size_t{1} << 20;

std::uint32_t key_at(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }

// The number of leading bytes a[0 ..] and b[0 ..] share, at most n.
std::uint64_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::uint64_t>(std::countr_zero(x ^ y)) / 8;
      } else {
        return i + static_cast<std::uint64_t>(std::countl_zero(x ^ y)) / 8;
      }
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

namespace {

constexpr std::size_t kSampleWindow = 32;
constexpr std::uint64_t kSampleBase = 0x9E3779B97F4A7C15ull;
// A window is sampled when its hash is below 2^64 / kSampleRate.
constexpr std::uint64_t kSampleRate = 4096;

// The hashes of the sampled windows of data, sorted, without repeats.
std::vector<std::uint64_t> sample_hashes(ByteView data, ThreadPool& pool) {
  if (data.size() < kSampleWindow) return {};
  const std::size_t windows = data.size() - kSampleWindow + 1;
  const std::size_t pieces = std::min<std::size_t>(pool.size(), windows / kMinPiece + 1);
  std::uint64_t drop = 1;  // kSampleBase^kSampleWindow: the weight of the byte leaving
  for (std::size_t i = 0; i < kSampleWindow; ++i) drop *= kSampleBase;
  // Each piece keeps its samples; a window repeated at once (a run) counts
  // once. Samples are about one window in kSampleRate, so room for twice
  // that is reserved here, where a failure to get it can be thrown.
  std::vector<std::vector<std::uint64_t>> found(pieces);
  for (auto& f : found) f.reserve(2 * (windows / pieces) / kSampleRate + 16);
  parallel_for(pool, windows, pieces, [&](std::size_t k, std::size_t from, std::size_t to) {
    const std::uint8_t* t = data.data();
    std::vector<std::uint64_t>& f = found[k];
    std::uint64_t h = 0;
    for (std::size_t i = from; i < from + kSampleWindow; ++i) h = h * kSampleBase + t[i];
    for (std::size_t i = from;;) {
      if (h < ~std::uint64_t{0} / kSampleRate && (f.empty() || f.back() != h)) {
        if (f.size() == f.capacity()) break;  // far more than expected: enough to judge by
        f.push_back(h);
      }
      if (++i >= to) break;
      h = h * kSampleBase + t[i + kSampleWindow - 1] - drop * t[i - 1];
    }
  });
  std::vector<std::uint64_t> all;
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace

double BucketMatchFinder::shared_samples(ByteView old, ByteView neu, ThreadPool& pool) {
  const std::vector<std::uint64_t> in_old = sample_hashes(old, pool);
  if (call_cancelled()) return 0.0;
  const std::vector<std::uint64_t> in_new = sample_hashes(neu, pool);
  if (in_new.empty()) return 1.0;
  std::size_t shared = 0;
  for (const std::uint64_t h : in_new)
    shared += std::binary_search(in_old.begin(), in_old.end(), h);
  return static_cast<double>(shared) / static_cast<double>(in_new.size());
}

BucketMatchFinder::BucketMatchFinder(ByteView old, ByteView neu, std::uint64_t work_budget,
                                     ThreadPool& pool)
    : old_(old), new_(neu), budget_(work_budget), start_(65537, 0) {
  const std::uint64_t l = old.size();
  const std::uint8_t* t = old.data();
  // Counting sort of positions 0 .. L - 2 by key, in pieces on the pool:
  // each piece counts its keys, then writes its positions after those of
  // the earlier pieces, so each group holds its positions in order.
  const std::size_t count = l - 1;
  const std::size_t pieces =
      std::min<std::size_t>({pool.size(), kMaxPieces, count / kMinPiece + 1});
  std::vector<std::uint32_t> next(pieces * 65536, 0);
  // The loops over positions look at the call's cancellation every step
  // and stop early; the caller then drops the finder unused.
  const auto in_steps = [](std::size_t from, std::size_t to, auto&& body) {
    constexpr std::size_t kStep = std::size_t{1} << 20;
    for (std::size_t at = from; at < to; at += kStep) {
      if (call_cancelled()) return;
      body(at, std::min(to, at + kStep));
    }
  };
  parallel_for(pool, count, pieces, [&](std::size_t k, std::size_t from, std::size_t to) {
    std::uint32_t* c = next.data() + k * 65536;
    in_steps(from, to, [&](std::size_t a, std::size_t b) {
      for (std::size_t p = a; p < b; ++p) ++c[key_at(t + p)];
    });
  });
  std::uint32_t sum = 0;
  for (std::uint32_t key = 0; key < 65536; ++key) {
    start_[key] = sum;
    for (std::size_t k = 0; k < pieces; ++k) {
      const std::uint32_t c = next[k * 65536 + key];
      next[k * 65536 + key] = sum;
      sum += c;
    }
  }
  start_[65536] = sum;
  pos_.reset(new std::uint32_t[count]);
  // Touch the array in order first, piece by piece: the scattered writes
  // below would otherwise fault its pages in one at a time from every
  // thread at once.
  parallel_for(pool, count, pieces, [&](std::size_t, std::size_t from, std::size_t to) {
    in_steps(from, to, [&](std::size_t a, std::size_t b) {
      std::memset(pos_.get() + a, 0, (b - a) * sizeof(std::uint32_t));
    });
  });
  parallel_for(pool, count, pieces, [&](std::size_t k, std::size_t from, std::size_t to) {
    std::uint32_t* at = next.data() + k * 65536;
    in_steps(from, to, [&](std::size_t a, std::size_t b) {
      for (std::size_t p = a; p < b; ++p) pos_[at[key_at(t + p)]++] = static_cast<std::uint32_t>(p);
    });
  });

  // Bytes below c: the groups of smaller first bytes and the last byte.
  for (int c = 0; c < 256; ++c) {
    below_[c + 1] = below_[c] + (start_[(c + 1) << 8] - start_[c << 8]) + (t[l - 1] == c ? 1 : 0);
  }

  last_ = t[l - 1];
  if (call_cancelled()) return;
  std::vector<std::uint64_t> hist(kRunHistogram + 1, 0);
  for (std::uint64_t p = 0; p < l;) {
    if (t[p] != last_) {
      ++p;
      continue;
    }
    std::uint64_t e = p;
    while (e < l && t[e] == last_) ++e;
    const std::uint64_t r = e - p;
    if (e == l || t[e] < last_) ++runs_before_smaller_;
    if (e == l) final_run_ = r;
    if (r <= kRunHistogram) {
      ++hist[r];
    } else {
      long_runs_.push_back(r);
    }
    p = e;
  }
  // runs_at_least_[r] and run_bytes_at_least_[r]: the runs of length r up
  // to kRunHistogram, and the sum of their lengths.
  runs_at_least_.assign(kRunHistogram + 2, 0);
  run_bytes_at_least_.assign(kRunHistogram + 2, 0);
  for (std::uint64_t r = kRunHistogram; r >= 1; --r) {
    runs_at_least_[r] = runs_at_least_[r + 1] + hist[r];
    run_bytes_at_least_[r] = run_bytes_at_least_[r + 1] + hist[r] * r;
  }
  std::sort(long_runs_.begin(), long_runs_.end());
}

std::uint64_t BucketMatchFinder::positions_in_runs_beyond(std::uint64_t a) const {
  // Positions of the runs of old's last byte value followed by more than `a`
  // bytes of that value (the position's own byte included): for each run of
  // length r > a, r - a of them.
  std::uint64_t total = 0;
  if (a < kRunHistogram) {
    total += run_bytes_at_least_[a + 1] - a * runs_at_least_[a + 1];
  }
  for (auto it = std::upper_bound(long_runs_.begin(), long_runs_.end(), a); it != long_runs_.end();
       ++it) {
    total += *it - a;
  }
  return total;
}

bool BucketMatchFinder::holes_out_of_reach(ByteView tail, std::uint64_t* hole_limit) const {
  *hole_limit = 0;
  const std::uint64_t l = old_.size();
  const std::uint64_t n = tail.size();
  const std::uint8_t c = last_;
  // Holes that are not a run of c: longer than the final run, yet a prefix
  // of the tail. Up to kDirectHoleCheck they are looked for here.
  const std::uint64_t direct = std::min({n - 1, l, kDirectHoleCheck});
  for (std::uint64_t m = final_run_ + 1; m <= direct; ++m) {
    if (old_[l - m] == tail[0] && std::memcmp(old_.data() + l - m, tail.data(), m) == 0)
      return false;
  }
  if (tail[0] != c) return true;

  std::uint64_t a = 0;  // the run of c that starts the tail
  while (a < n && tail[a] == c) ++a;
  // The runs c^m, m = 1 .. holes, that end old and are proper prefixes of the tail.
  const std::uint64_t holes = std::min({a, final_run_, n - 1});
  if (holes == 0) return true;
  *hole_limit = holes;

  // Rank bound of the longest such hole: the suffixes below c^m start with a
  // smaller byte, or are c^j (j < m) followed by a smaller byte or the end.
  const std::uint64_t highest_rank = 1 + below_[c] + (holes - 1) * runs_before_smaller_;
  // Suffixes sure to sort below the tail: those of a smaller two-byte group,
  // the holes, and, when the tail continues c^a with a byte above c, every
  // suffix starting with c^(a + 1) (of the same group only when a >= 2).
  std::uint64_t below_tail = start_[key_at(tail.data())] + holes;
  if (a >= 2 && a < n && tail[a] > c) below_tail += positions_in_runs_beyond(a);
  return below_tail >= 2 * highest_rank + 2;
}

int BucketMatchFinder::compare_suffixes(std::uint64_t a, std::uint64_t b, std::uint64_t from) {
  const std::uint64_t l = old_.size();
  const std::uint64_t la = l - a - from;
  const std::uint64_t lb = l - b - from;
  const std::uint64_t n = std::min(la, lb);
  const std::uint64_t same = common_prefix(old_.data() + a + from, old_.data() + b + from, n);
  work_ += 1 + same / 8;
  if (same == n) return la < lb ? -1 : (la > lb ? 1 : 0);
  return old_[a + from + same] < old_[b + from + same] ? -1 : 1;
}

std::optional<std::uint64_t> BucketMatchFinder::group_extreme(std::uint32_t key, bool greatest,
                                                              std::uint64_t hole_limit) {
  const std::uint64_t l = old_.size();
  std::optional<std::uint64_t> pick;
  for (std::uint32_t i = start_[key]; i < start_[key + 1]; ++i) {
    // Past the budget the search gives nothing, whatever this returns.
    if (work_ > budget_) return std::nullopt;
    const std::uint64_t p = pos_[i];
    if (l - p <= hole_limit) continue;
    if (!pick || (greatest ? compare_suffixes(p, *pick, 2) > 0 : compare_suffixes(p, *pick, 2) < 0))
      pick = p;
  }
  return pick;
}

std::optional<std::uint64_t> BucketMatchFinder::first_byte_extreme(std::uint8_t b, int from, int to,
                                                                   bool greatest,
                                                                   std::uint64_t hole_limit) {
  // The suffixes starting with b whose second byte lies in [from, to], and
  // the one-byte suffix that ends old (second byte -1) when it is b.
  const bool single = last_ == b && from < 0 && hole_limit == 0;
  if (single && !greatest) return old_.size() - 1;
  const int first = std::max(from, 0);
  for (int i = 0; i <= to - first; ++i) {
    const int z = greatest ? to - i : first + i;
    const auto pick =
        group_extreme(std::uint32_t{b} << 8 | static_cast<std::uint32_t>(z), greatest, hole_limit);
    if (pick || work_ > budget_) return pick;
  }
  if (single) return old_.size() - 1;
  return std::nullopt;
}

std::optional<Match> BucketMatchFinder::short_match(ByteView tail, std::uint64_t hole_limit) {
  // No suffix but holes shares two bytes with the tail. Those sharing its
  // first byte decide: the smallest that continues above the tail's second
  // byte, else the greatest below it (a one-byte tail: the smallest).
  const int t0 = tail[0];
  const int t1 = tail.size() > 1 ? tail[1] : -1;
  if (tail.size() == 1) {
    if (auto p = first_byte_extreme(static_cast<std::uint8_t>(t0), -1, 255, false, 0))
      return Match{*p, 1};
  } else {
    if (auto p = first_byte_extreme(static_cast<std::uint8_t>(t0), t1 + 1, 255, false, hole_limit))
      return Match{*p, 1};
    if (auto p = first_byte_extreme(static_cast<std::uint8_t>(t0), -1, t1 - 1, true, hole_limit))
      return Match{*p, 1};
  }
  // No suffix shares a byte: the smallest suffix above the tail, else the
  // greatest of all.
  for (int b = t0 + 1; b < 256 && work_ <= budget_; ++b) {
    if (auto p = first_byte_extreme(static_cast<std::uint8_t>(b), -1, 255, false, 0))
      return Match{*p, 0};
  }
  for (int b = t0 - 1; b >= 0 && work_ <= budget_; --b) {
    if (auto p = first_byte_extreme(static_cast<std::uint8_t>(b), -1, 255, true, 0))
      return Match{*p, 0};
  }
  return std::nullopt;
}

std::optional<Match> BucketMatchFinder::find(std::uint64_t cursor) {
  if (work_ > budget_) return std::nullopt;
  const ByteView tail = new_.subspan(cursor);
  const std::uint64_t n = tail.size();
  const std::uint64_t l = old_.size();
  std::uint64_t hole_limit = 0;
  if (n < 2) {
    const auto m = short_match(tail, 0);
    if (work_ > budget_) return std::nullopt;
    return m;
  }
  if (!holes_out_of_reach(tail, &hole_limit)) return std::nullopt;

  // Every suffix sharing at least d + 2 bytes with the tail is in the group
  // of the tail's bytes d, d + 1, shifted by d; best_ keeps those of the
  // longest shared prefix. kFound: that prefix reaches d + 2, so no suffix
  // elsewhere shares as much.
  enum class Group { kFound, kNone, kGiveUp };
  std::uint64_t best_len = 0;
  auto scan_group = [&](std::uint64_t d) {
    const std::uint32_t key = key_at(tail.data() + d);
    best_len = 0;
    best_.clear();
    const std::uint32_t end = start_[key + 1];
    for (std::uint32_t i = start_[key]; i < end; ++i) {
      if (i + kPrefetch < end) __builtin_prefetch(old_.data() + pos_[i + kPrefetch]);
      if ((i & 1023) == 0 && work_ > budget_) return Group::kGiveUp;
      const std::uint64_t q = pos_[i];
      if (q < d) continue;
      const std::uint64_t p = q - d;
      const std::uint64_t avail = l - p;
      if (avail <= hole_limit) continue;  // a hole: never met by the bisection
      const std::uint64_t len = common_prefix(old_.data() + p, tail.data(), std::min(avail, n));
      work_ += 1 + len / 8;
      if (len < d + 2) continue;
      if (len == avail && len < n) return Group::kGiveUp;  // a hole beyond the direct check
      if (len > best_len) {
        best_len = len;
        best_.clear();
      }
      if (len == best_len) {
        if (best_.size() == kMaxTies) return Group::kGiveUp;
        best_.push_back(p);
      }
    }
    return best_.empty() ? Group::kNone : Group::kFound;
  };

  // The smallest group among the first offsets is looked in first: it
  // answers every search whose match reaches past it, which is nearly every
  // search of a pair that barely differs. Shorter matches need the group of
  // the tail's first two bytes.
  std::uint64_t d = 0;
  std::uint32_t smallest = group_size(key_at(tail.data()));
  const std::uint64_t last = std::min(n - 2, kMaxShift);
  for (std::uint64_t e = 1; e <= last && smallest > kTinyGroup; ++e) {
    const std::uint32_t s = group_size(key_at(tail.data() + e));
    if (s < smallest) {
      d = e;
      smallest = s;
    }
  }
  work_ += last / 8;
  // A tail that starts with a run longer than those offsets: the group of
  // the run's last byte and the byte after it.
  if (smallest > kTinyGroup && tail[0] == tail[last + 1]) {
    std::uint64_t a = last + 2;
    while (a < n && tail[a] == tail[0]) ++a;
    work_ += (a - last) / 8;
    if (a + 1 < n) {
      const std::uint32_t s = group_size(key_at(tail.data() + a - 1));
      if (s < smallest) {
        d = a - 1;
        smallest = s;
      }
    }
  }
  Group found = Group::kNone;
  if (d != 0) {
    found = scan_group(d);
    if (found == Group::kGiveUp || work_ > budget_) return std::nullopt;
  }
  if (found == Group::kNone) found = scan_group(0);
  if (found == Group::kGiveUp || work_ > budget_) return std::nullopt;
  if (found == Group::kNone) {
    const auto m = short_match(tail, hole_limit);
    if (work_ > budget_) return std::nullopt;
    return m;
  }

  // The bisection keeps the smallest suffix not below the tail unless the
  // greatest one below it shares more. Among the suffixes of the longest
  // shared prefix, those not below the tail continue with a larger byte (or
  // have the whole tail as prefix).
  std::optional<std::uint64_t> pick;
  bool above = true;
  if (best_len < n) {
    const std::uint8_t y = tail[best_len];
    above = std::any_of(best_.begin(), best_.end(),
                        [&](std::uint64_t p) { return old_[p + best_len] > y; });
    for (const std::uint64_t p : best_) {
      if (work_ > budget_) return std::nullopt;
      if ((old_[p + best_len] > y) != above) continue;
      if (!pick || (above ? compare_suffixes(p, *pick, best_len) < 0
                          : compare_suffixes(p, *pick, best_len) > 0)) {
        pick = p;
      }
    }
  } else {
    for (const std::uint64_t p : best_) {
      if (work_ > budget_) return std::nullopt;
      if (!pick || compare_suffixes(p, *pick, best_len) < 0) pick = p;
    }
  }
  if (work_ > budget_) return std::nullopt;
  return Match{*pick, best_len};
}

}  // namespace bzdelta
