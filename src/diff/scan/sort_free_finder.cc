#include "diff/scan/sort_free_finder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/call_context.h"
#include "diff/scan/word_loops.h"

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
// The largest group whose suffixes are compared with a tail to find its
// rank among them (holes_out_of_reach).
constexpr std::uint32_t kMaxRankedGroup = std::uint32_t{1} << 16;
// How many group entries ahead the old file is prefetched.
constexpr std::uint32_t kPrefetch = 16;

// The number of leading bytes a[0 ..] and b[0 ..] share, at most n.
std::uint64_t common_prefix(const std::uint8_t* a, const std::uint8_t* b, std::uint64_t n) {
  std::uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::uint64_t x = scan_loops::load64(a + i);
    const std::uint64_t y = scan_loops::load64(b + i);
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

SortFreeMatchFinder::SortFreeMatchFinder(ByteView old, ByteView neu, std::uint64_t work_budget,
                                         ThreadPool& pool, Subgroups subgroups)
    : old_(old), new_(neu), budget_(work_budget), groups_(old, pool) {
  if (subgroups == Subgroups::kYes ||
      (subgroups == Subgroups::kIfLarge && old.size() >= kSubgroupsMinOld)) {
    if (call_cancelled()) return;
    groups_.subdivide(pool);
  }
  const std::uint64_t l = old.size();
  const std::uint8_t* t = old.data();
  // Bytes below c: the groups of smaller first bytes and the last byte.
  for (int c = 0; c < 256; ++c) {
    below_[c + 1] =
        below_[c] + (groups_.begin((c + 1) << 8) - groups_.begin(c << 8)) + (t[l - 1] == c ? 1 : 0);
  }

  last_ = t[l - 1];
  if (call_cancelled()) return;
  std::vector<std::uint64_t> hist(kRunHistogram + 1, 0);
  for (std::uint64_t p = 0; p < l;) {
    if (t[p] != last_) {
      const void* next = std::memchr(t + p, last_, l - p);
      if (next == nullptr) break;  // not reached: old ends with last_
      p = static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(next) - t);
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

std::uint64_t SortFreeMatchFinder::positions_in_runs_beyond(std::uint64_t a) const {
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

bool SortFreeMatchFinder::holes_out_of_reach(ByteView tail, std::uint64_t* hole_limit) {
  *hole_limit = 0;
  const std::uint64_t l = old_.size();
  const std::uint64_t n = tail.size();
  const std::uint8_t c = last_;
  // Holes that are not a run of c: longer than the final run, yet a prefix
  // of the tail. Up to kDirectHoleCheck they are looked for here.
  const std::uint64_t direct = std::min({n - 1, l, kDirectHoleCheck});
  hole_skipped_ = kNoHole;
  std::uint64_t lone = 0;
  for (std::uint64_t m = final_run_ + 1; m <= direct; ++m) {
    if (old_[l - m] == tail[0] && std::memcmp(old_.data() + l - m, tail.data(), m) == 0) {
      // One such hole can be proven out of reach by the ranks; more cannot.
      if (lone != 0 || tail[0] == c) return false;
      lone = m;
    }
  }
  if (lone != 0) {
    if (!lone_hole_out_of_reach(tail, lone)) return false;
    hole_skipped_ = l - lone;
    return true;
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
  const std::uint32_t key = BigramIndex::key_at(tail.data());
  std::uint64_t below_tail = groups_.begin(key) + holes;
  if (a >= 2 && a < n && tail[a] > c) below_tail += positions_in_runs_beyond(a);
  if (below_tail >= 2 * highest_rank + 2) return true;
  // Else follow the bisection itself. The tail's rank (the suffixes below
  // it) is at least the empty suffix, the smaller groups and the one-byte
  // suffix c (a proper prefix of the tail), and at most that and the tail's
  // group; the holes' ranks lie from that of c, 1 + below_[c], up to
  // highest_rank.
  const std::uint64_t rank_from = groups_.begin(key) + 2;
  if (bisection_misses(rank_from, rank_from + groups_.size(key), 1 + below_[c], highest_rank))
    return true;
  // Then with the tail's rank itself: its group's suffixes below it added.
  if (groups_.size(key) > kMaxRankedGroup) return false;
  std::uint64_t rank = rank_from;
  for (std::uint32_t i = groups_.begin(key); i < groups_.end(key); ++i) {
    const std::uint64_t p = groups_.position(i);
    const std::uint64_t avail = l - p;
    const std::uint64_t len = common_prefix(old_.data() + p, tail.data(), std::min(avail, n));
    work_ += 1 + len / 8;
    if (len == avail && len < n) {
      if (avail > holes) return false;  // a hole other than c^m
      ++rank;
    } else if (len < n && old_[p + len] < tail[len]) {
      ++rank;
    }
  }
  return bisection_misses(rank, rank, 1 + below_[c], highest_rank);
}

bool SortFreeMatchFinder::lone_hole_out_of_reach(ByteView tail, std::uint64_t m) {
  const std::uint64_t l = old_.size();
  const std::uint64_t n = tail.size();
  const std::uint32_t key = BigramIndex::key_at(tail.data());
  if (groups_.size(key) > kMaxRankedGroup) return false;
  // Below both the tail and the hole: the empty suffix, every suffix of a
  // smaller two-byte group, and the one-byte suffix when its byte is not
  // above the tail's first (it differs from it: the tail does not start
  // with old's last byte).
  const std::uint64_t below = 1 + groups_.begin(key) + (last_ < tail[0] ? 1 : 0);
  std::uint64_t tail_rank = below;
  std::uint64_t hole_rank = below;
  const std::uint64_t hole = l - m;
  for (std::uint32_t i = groups_.begin(key); i < groups_.end(key); ++i) {
    const std::uint64_t p = groups_.position(i);
    if (p == hole) {
      ++tail_rank;  // a proper prefix of the tail
      continue;
    }
    const std::uint64_t avail = l - p;
    const std::uint64_t len = common_prefix(old_.data() + p, tail.data(), std::min(avail, n));
    work_ += 1 + len / 8;
    // Another suffix that is a proper prefix of the tail is another hole.
    if (len == avail && len < n) return false;
    const bool below_tail = len < n && old_[p + len] < tail[len];
    tail_rank += below_tail ? 1 : 0;
    // Against the hole, tail[0 .. m): a suffix sharing all of it is above.
    hole_rank += len < m && below_tail ? 1 : 0;
  }
  return bisection_misses(tail_rank, tail_rank, hole_rank, hole_rank);
}

bool SortFreeMatchFinder::bisection_misses(std::uint64_t rank_from, std::uint64_t rank_to,
                                           std::uint64_t holes_from, std::uint64_t holes_to) const {
  // The bisection of find_match over ranks 0 .. L tests rank lo + mid and
  // moves up exactly when that rank is below the tail's, for every rank but
  // a hole's. So the steps are the same for every tail rank until one
  // tests a rank between them: the pending windows below split the range
  // of tail ranks there. A window that no longer holds a hole is done with;
  // one that tests a hole, or ends holding one (a hole would be one of the
  // two suffixes compared at the end), fails the proof.
  struct Window {
    std::uint64_t lo, m, rank_from, rank_to;
  };
  constexpr std::size_t kMaxWindows = 64;
  Window pending[kMaxWindows];
  std::size_t count = 0;
  std::size_t steps = 0;
  pending[count++] = {0, old_.size() + 1, rank_from, rank_to};
  while (count > 0) {
    Window w = pending[--count];
    while (w.lo <= holes_to && w.lo + w.m > holes_from) {
      if (w.m <= 2 || ++steps > kMaxBisectionSteps) return false;
      const std::uint64_t mid = (w.m - 1) / 2;
      const std::uint64_t q = w.lo + mid;
      if (q >= holes_from && q <= holes_to) return false;
      if (q < w.rank_from) {  // below every possible tail rank: up
        w.lo += mid;
        w.m -= mid;
      } else if (q >= w.rank_to) {  // not below any: down
        w.m = mid + 1;
      } else {
        if (count == kMaxWindows) return false;
        pending[count++] = {w.lo + mid, w.m - mid, q + 1, w.rank_to};
        w.m = mid + 1;
        w.rank_to = q;
      }
    }
  }
  return true;
}

int SortFreeMatchFinder::compare_suffixes(std::uint64_t a, std::uint64_t b, std::uint64_t from) {
  const std::uint64_t l = old_.size();
  const std::uint64_t la = l - a - from;
  const std::uint64_t lb = l - b - from;
  const std::uint64_t n = std::min(la, lb);
  const std::uint64_t same = common_prefix(old_.data() + a + from, old_.data() + b + from, n);
  work_ += 1 + same / 8;
  if (same == n) return la < lb ? -1 : (la > lb ? 1 : 0);
  return old_[a + from + same] < old_[b + from + same] ? -1 : 1;
}

std::optional<std::uint64_t> SortFreeMatchFinder::group_extreme(std::uint32_t key, bool greatest,
                                                                std::uint64_t hole_limit) {
  const std::uint64_t l = old_.size();
  std::optional<std::uint64_t> pick;
  for (std::uint32_t i = groups_.begin(key); i < groups_.end(key); ++i) {
    // Past the budget the search gives nothing, whatever this returns.
    if (work_ > budget_) return std::nullopt;
    const std::uint64_t p = groups_.position(i);
    if (l - p <= hole_limit) continue;
    if (!pick || (greatest ? compare_suffixes(p, *pick, 2) > 0 : compare_suffixes(p, *pick, 2) < 0))
      pick = p;
  }
  return pick;
}

std::optional<std::uint64_t> SortFreeMatchFinder::first_byte_extreme(std::uint8_t b, int from,
                                                                     int to, bool greatest,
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

std::optional<Match> SortFreeMatchFinder::short_match(ByteView tail, std::uint64_t hole_limit) {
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

std::optional<Match> SortFreeMatchFinder::search(std::uint64_t cursor) {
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
  // Looks at group entries from .. end for offset d, keeping the best in
  // best_len and best_.
  auto scan_entries = [&](std::uint32_t from, std::uint32_t end, std::uint64_t d) {
    for (std::uint32_t i = from; i < end; ++i) {
      if (i + kPrefetch < end) __builtin_prefetch(old_.data() + groups_.position(i + kPrefetch));
      if ((i & 1023) == 0 && work_ > budget_) return Group::kGiveUp;
      const std::uint64_t q = groups_.position(i);
      if (q < d) continue;
      const std::uint64_t p = q - d;
      const std::uint64_t avail = l - p;
      // A hole: never met by the bisection.
      if (avail <= hole_limit || p == hole_skipped_) continue;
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
  // The entries of subgroup `third` of group `key` that are not holes, as
  // the best: all of them share exactly the group's two bytes with the tail.
  auto take_subgroup = [&](std::uint32_t key, int third) {
    best_len = 2;
    best_.clear();
    const auto b = static_cast<std::uint8_t>(third);
    for (std::uint32_t i = groups_.sub_begin(key, b); i < groups_.sub_end(key, b); ++i) {
      const std::uint64_t p = groups_.position(i);
      ++work_;
      if (l - p <= hole_limit || p == hole_skipped_) continue;
      if (best_.size() == kMaxTies) return Group::kGiveUp;
      best_.push_back(p);
    }
    return best_.empty() ? Group::kNone : Group::kFound;
  };
  auto scan_group = [&](std::uint64_t d) {
    const std::uint32_t key = BigramIndex::key_at(tail.data() + d);
    best_len = 0;
    best_.clear();
    if (d + 2 < n && groups_.subdivided(key)) {
      // The entries that also share the tail's third byte, d + 2. Those
      // that share d + 2 bytes share d + 3, more than any other entry of
      // the group can: when there are any, they are the best.
      const std::uint8_t third = tail[d + 2];
      const Group sub = scan_entries(groups_.sub_begin(key, third), groups_.sub_end(key, third), d);
      if (sub == Group::kGiveUp) return sub;
      // The one entry outside every subgroup, L - 2 (no third byte), is a
      // hole when it shares its two bytes: the whole group's scan would
      // give up on it.
      const std::uint64_t q = l - 2;
      const bool hole_at_end = q >= d && BigramIndex::key_at(old_.data() + q) == key &&
                               d + 2 > hole_limit && q - d != hole_skipped_ &&
                               common_prefix(old_.data() + q - d, tail.data(), d + 2) == d + 2;
      if (hole_at_end) return Group::kGiveUp;
      if (sub == Group::kFound) return Group::kFound;
      // Any suffix sharing exactly d + 2 bytes is also in the group of the
      // tail's first two bytes, which the caller looks in next.
      if (d > 0) return Group::kNone;
      // Every other entry shares exactly two bytes. The bisection keeps the
      // least of those above the tail, else the greatest below it: the
      // ones of the nearest subgroup above the tail's third byte, else
      // below it.
      for (int b = third + 1; b < 256; ++b) {
        const Group g = take_subgroup(key, b);
        if (g != Group::kNone) return g;
      }
      for (int b = third - 1; b >= 0; --b) {
        const Group g = take_subgroup(key, b);
        if (g != Group::kNone) return g;
      }
      return Group::kNone;
    }
    return scan_entries(groups_.begin(key), groups_.end(key), d);
  };
  // The entries a search at offset d looks at first.
  auto group_size = [&](std::uint64_t d) {
    const std::uint32_t key = BigramIndex::key_at(tail.data() + d);
    if (d + 2 < n && groups_.subdivided(key))
      return groups_.sub_end(key, tail[d + 2]) - groups_.sub_begin(key, tail[d + 2]);
    return groups_.size(key);
  };

  // The smallest group among the first offsets is looked in first: it
  // answers every search whose match reaches past it, which is nearly every
  // search of a pair that barely differs. Shorter matches need the group of
  // the tail's first two bytes.
  std::uint64_t d = 0;
  std::uint32_t smallest = group_size(0);
  const std::uint64_t last = std::min(n - 2, kMaxShift);
  for (std::uint64_t e = 1; e <= last && smallest > kTinyGroup; ++e) {
    const std::uint32_t s = group_size(e);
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
      const std::uint32_t s = group_size(a - 1);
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
    // The skipped hole shares more than two bytes, and the other suffixes
    // that short_match looks at do not know of it.
    if (hole_skipped_ != kNoHole) return std::nullopt;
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
