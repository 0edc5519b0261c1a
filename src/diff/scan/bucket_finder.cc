#include "diff/scan/bucket_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace bzdelta {

namespace {

// A group larger than this is looked up at a later offset of the tail.
constexpr std::uint32_t kSmallGroup = 4096;
// A group larger than this is never searched whole.
constexpr std::uint32_t kLargeGroup = std::uint32_t{1} << 20;
// The offsets of the tail tried for a smaller group.
constexpr std::uint64_t kMaxShift = 64;
// Holes longer than old's final run are looked for directly up to this
// length; longer ones show up among the group's suffixes.
constexpr std::uint64_t kDirectHoleCheck = kMaxShift + 2;
// More suffixes than this of the longest shared prefix: give up.
constexpr std::size_t kMaxTies = std::size_t{1} << 20;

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

BucketMatchFinder::BucketMatchFinder(ByteView old, ByteView neu, std::uint64_t work_budget)
    : old_(old), new_(neu), budget_(work_budget), start_(65537, 0) {
  const std::uint64_t l = old.size();
  const std::uint8_t* t = old.data();
  for (std::uint64_t p = 0; p + 1 < l; ++p) ++start_[key_at(t + p) + 1];
  for (std::size_t k = 1; k < start_.size(); ++k) start_[k] += start_[k - 1];
  pos_.reset(new std::uint32_t[l - 1]);
  {
    std::vector<std::uint32_t> next(start_.begin(), start_.end() - 1);
    for (std::uint64_t p = 0; p + 1 < l; ++p) pos_[next[key_at(t + p)]++] = static_cast<std::uint32_t>(p);
  }

  std::uint64_t counts[256] = {};
  for (std::uint64_t p = 0; p < l; ++p) ++counts[t[p]];
  for (int c = 0; c < 256; ++c) below_[c + 1] = below_[c] + counts[c];

  last_ = t[l - 1];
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
  if (tail[0] != c) return true;

  std::uint64_t a = 0;  // the run of c that starts the tail
  while (a < n && tail[a] == c) ++a;
  // Holes that are not a run of c: longer than the final run, yet a prefix
  // of the tail. Up to kDirectHoleCheck they are looked for here.
  const std::uint64_t direct = std::min({n - 1, l, kDirectHoleCheck});
  for (std::uint64_t m = final_run_ + 1; m <= direct; ++m) {
    if (old_[l - m] == tail[0] && std::memcmp(old_.data() + l - m, tail.data(), m) == 0) return false;
  }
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
    const std::uint64_t p = pos_[i];
    if (l - p <= hole_limit) continue;
    if (!pick || (greatest ? compare_suffixes(p, *pick, 2) > 0 : compare_suffixes(p, *pick, 2) < 0))
      pick = p;
  }
  return pick;
}

std::optional<std::uint64_t> BucketMatchFinder::first_byte_extreme(
    std::uint8_t b, int from, int to, bool greatest, std::uint64_t hole_limit) {
  // The suffixes starting with b whose second byte lies in [from, to], and
  // the one-byte suffix that ends old (second byte -1) when it is b.
  const bool single = last_ == b && from < 0 && hole_limit == 0;
  if (single && !greatest) return old_.size() - 1;
  const int first = std::max(from, 0);
  for (int i = 0; i <= to - first; ++i) {
    const int z = greatest ? to - i : first + i;
    const auto pick = group_extreme(std::uint32_t{b} << 8 | static_cast<std::uint32_t>(z), greatest,
                                    hole_limit);
    if (pick) return pick;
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
  for (int b = t0 + 1; b < 256; ++b) {
    if (auto p = first_byte_extreme(static_cast<std::uint8_t>(b), -1, 255, false, 0))
      return Match{*p, 0};
  }
  for (int b = t0 - 1; b >= 0; --b) {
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
  if (n < 2) return short_match(tail, 0);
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
    for (std::uint32_t i = start_[key]; i < start_[key + 1]; ++i) {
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

  // The tail's first two bytes decide when their group is small; otherwise
  // a smaller group at a later offset is tried first, which answers every
  // search whose match is long.
  const std::uint32_t size = group_size(key_at(tail.data()));
  Group found = Group::kNone;
  if (size > kSmallGroup) {
    std::uint64_t d = 0;
    std::uint32_t smallest = size;
    const std::uint64_t last = std::min(n - 2, kMaxShift);
    for (std::uint64_t e = 1; e <= last && smallest > 64; ++e) {
      const std::uint32_t s = group_size(key_at(tail.data() + e));
      if (s < smallest) {
        d = e;
        smallest = s;
      }
    }
    work_ += last;
    if (d != 0) found = scan_group(d);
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
      if ((old_[p + best_len] > y) != above) continue;
      if (!pick || (above ? compare_suffixes(p, *pick, best_len) < 0
                          : compare_suffixes(p, *pick, best_len) > 0)) {
        pick = p;
      }
    }
  } else {
    for (const std::uint64_t p : best_) {
      if (!pick || compare_suffixes(p, *pick, best_len) < 0) pick = p;
    }
  }
  if (work_ > budget_) return std::nullopt;
  return Match{*pick, best_len};
}

}  // namespace bzdelta
