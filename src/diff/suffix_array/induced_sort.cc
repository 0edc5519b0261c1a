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
//    distance ahead, because those loads are random and dominate the time;
//  - on a pool of several threads, large strings (at every recursion level)
//    run the induction scans block by block with the random loads spread
//    over the threads, and the linear passes between them piece by piece;
//    every schedule gives the same array as the serial code.
//
// The pieces, all included here as one translation unit: buckets.h (bucket
// tables, prefetch), parallel.h (the team, the thread settings, the splits
// into pool jobs), induction.h (the induction scans), stages.h (the linear
// passes between them), reduced_doubling.h (the reduced problem by prefix
// doubling); this file holds the recursion and the entry points.
#include "diff/suffix_array/induced_sort.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

#include "common/call_context.h"
#include "common/progress.h"
#include "common/thread_pool.h"
#include "diff/suffix_array/buckets.h"
#include "diff/suffix_array/induction.h"
#include "diff/suffix_array/parallel.h"
#include "diff/suffix_array/reduced_doubling.h"
#include "diff/suffix_array/stages.h"

namespace bzdelta {

namespace {

// How far the sort has come when each stage of the top level ends, in
// hundredths of its work: the induction passes dominate, two for the LMS
// substrings and two for the whole array; naming and the reduced problem
// (half the length at most, and usually much less) take the rest.
constexpr std::uint64_t kSortUnits = kIndexingUnits;
constexpr std::uint64_t kLmsFound = 5;
constexpr std::uint64_t kSubstringsSorted = 40;
constexpr std::uint64_t kNamed = 50;
constexpr std::uint64_t kReducedSorted = 60;

// Suffix array of t[0 .. n) (characters 0 .. k - 1) into sa[0 .. n); the
// slots sa[n .. n + fs) are free for the bucket tables and the recursion.
// Each stage ends with a look at the call's cancellation; a cancelled sort
// returns kCancelled before anything reads the unfinished array. `meter`
// (the top level only) hears of each stage.
template <typename I, typename C>
IoResult<void> sais(const C* t, I* sa, I n, I k, I fs, const Parallel<I>& par,
                    ProgressMeter* meter = nullptr) {
  auto stage_done = [&](std::uint64_t units) -> IoResult<void> {
    if (meter != nullptr && !meter->report(units)) return Err(cancelled_error());
    BZ_RETURN_IF_CANCELLED();
    return {};
  };
  if (n == 0) return {};
  if (n == 1) {
    sa[0] = 0;
    return {};
  }
  I small_counts[256];
  I small_buckets[256];
  bool small_counted = false;
  HeapTable<I> heap;
  auto make_tables = [&]() -> IoResult<BucketTables<I, C>> {
    if constexpr (sizeof(C) == 1) {
      // Counted once, in pieces, for both stages.
      if (!small_counted) {
        const Split<I> s = split(par, I{0}, n);
        std::vector<I> partial(static_cast<std::size_t>(s.count) * 256, I{0});
        run_split(par, s,
                  [&](int q, I b, I e) { add_byte_counts(t, b, e, partial.data() + q * 256); });
        std::fill(small_counts, small_counts + 256, I{0});
        for (int q = 0; q < s.count; ++q) {
          for (int c = 0; c < 256; ++c)
            small_counts[c] += partial[static_cast<std::size_t>(q) * 256 + c];
        }
        small_counted = true;
      }
      return BucketTables<I, C>(t, n, k, small_counts, small_buckets, true);
    }
    if (k <= 256) return BucketTables<I, C>(t, n, k, small_counts, small_buckets);
    if (fs >= 2 * k) return BucketTables<I, C>(t, n, k, sa + n + fs - k, sa + n + fs - 2 * k);
    if (fs >= k) return BucketTables<I, C>(t, n, k, nullptr, sa + n + fs - k);
    if (!heap.allocate(k)) return Err(IoError::out_of_memory());
    return BucketTables<I, C>(t, n, k, nullptr, heap.data.get());
  };

  LmsPieces<I> lms;
  find_lms_pieces(t, n, par, lms);
  BZDELTA_TRY(stage_done(kLmsFound));

  // Stage 1: sort the LMS substrings and name them.
  I m = 0;
  {
    BZDELTA_ASSIGN_OR_RETURN(auto made, make_tables());
    BucketTables<I, C>& tables = made;
    fill_zero(par, sa, I{0}, n);
    tables.ends();
    place_lms_unsorted(t, sa, n, k, tables.buckets(), par, lms);
    m = sort_lms_substrings(t, sa, n, tables, par);
  }
  heap.data.reset();
  BZDELTA_TRY(stage_done(kSubstringsSorted));

  I names = 0;
  if (m > 0) {
    // Length of each LMS substring (up to and including the next LMS
    // character; the last one runs into the sentinel), indexed by p / 2.
    fill_zero(par, sa, m, n);
    {
      I next_first[kMaxPieces + 1];
      next_first[lms.split.count] = n;
      for (int q = lms.split.count - 1; q >= 0; --q) {
        next_first[q] = lms.count[q] > 0 ? lms.first[q] : next_first[q + 1];
      }
      run_split(par, lms.split, [&](int q, I b, I e) {
        I next = next_first[q + 1];
        each_lms_in_piece(t, n, b, e, lms.s_at[q + 1], [&](I p) {
          sa[m + (p >> 1)] = next - p + 1;
          next = p;
        });
      });
    }
    lms.offset[lms.split.count] = m;
    names = name_lms_substrings(t, sa, n, m, par);
    BZ_RETURN_IF_CANCELLED();
    // The reduced string, names in text order, at the end of the space.
    gather_reduced_string(sa, n, m, fs, par);
  }
  BZDELTA_TRY(stage_done(kNamed));

  // Stage 2: sort the LMS suffixes through the reduced string.
  if (m > 0) {
    I* ra = sa + n + fs - m;
    if (names < m) {
      // sa[0 .. m) holds the LMS positions sorted by their substrings,
      // that is by their names.
      const Doubling d = use_doubling(par, n, m, names, fs) &&
                                 number_lms_positions(t, sa, n, m, n + fs - m, par, lms)
                             ? sort_reduced_by_doubling(ra, sa, m, names, sa + m, sa + 2 * m, par)
                             : Doubling::kNamesKept;
      BZ_RETURN_IF_CANCELLED();
      if (d != Doubling::kSorted) {
        const I letters = d == Doubling::kRanksLeft ? m : names;
        BZDELTA_TRY((sais<I, I>(ra, sa, m, letters, n + fs - 2 * m, par)));
      }
    } else {
      run_split(par, split(par, I{0}, m), [&](int, I b, I e) {
        for (I i = b; i < e; ++i) sa[ra[i]] = i;
      });
    }
    run_split(par, lms.split, [&](int q, I b, I e) {
      I j = lms.offset[q + 1];
      each_lms_in_piece(t, n, b, e, lms.s_at[q + 1], [&](I p) { ra[--j] = p; });
    });
    run_split(par, split(par, I{0}, m), [&](int, I b, I e) {
      for (I i = b; i < e; ++i) {
        if (i + kPrefetchDistance < e) prefetch_read(ra, sa[i + kPrefetchDistance]);
        sa[i] = ra[sa[i]];
      }
    });
  }

  BZDELTA_TRY(stage_done(kReducedSorted));

  // Stage 3: place the sorted LMS suffixes at their bucket ends and induce.
  BZDELTA_ASSIGN_OR_RETURN(auto made, make_tables());
  BucketTables<I, C>& tables = made;
  fill_zero(par, sa, m, n);
  tables.ends();
  place_sorted_lms(t, sa, m, tables.buckets(), par);
  induce_all(t, sa, n, tables, par);
  BZ_RETURN_IF_CANCELLED();
  return {};
}

}  // namespace

template <typename Index>
IoResult<void> build_suffix_array(ByteView old, std::span<Index> suffix_array,
                                  const SaBuildOptions& options) {
  static_assert(std::is_signed_v<Index>);
  const auto n = static_cast<Index>(old.size());
  suffix_array[0] = n;
  Parallel<Index> par;
  std::unique_ptr<CacheEntry<Index>[]> cache;
  std::unique_ptr<Index[]> counts;
  const bool large_enough =
      old.size() >= std::max(options.parallel_min_input, options.parallel_min_length);
  std::size_t threads =
      options.pool == nullptr ? 1 : std::min<std::size_t>(options.pool->size(), 64);
  // A call that set its thread count has divided the cores itself.
  if (large_enough && options.spare_cores_only && current_call().threads == 0)
    threads = spare_cores(threads);
  if (large_enough && threads > 1 && threads >= options.parallel_min_threads) {
    par.pool = options.pool;
    par.threads = static_cast<Index>(threads);
    par.chunk = static_cast<Index>(
        std::clamp<std::size_t>(options.block_slots_per_thread, 1, std::size_t{1} << 24));
    par.min_length = options.parallel_min_length;
    par.doubling = options.reduce_by_doubling && threads >= options.doubling_min_threads;
    par.doubling_on_heap = threads >= options.doubling_heap_min_threads;
    // Read and written in order, block by block: plain heap memory.
    cache.reset(new CacheEntry<Index>[static_cast<std::size_t>(par.chunk) *
                                      static_cast<std::size_t>(par.threads)]);
    par.cache = cache.get();
    counts.reset(new Index[static_cast<std::size_t>(par.threads) * 256]);
    par.counts = counts.get();
  } else {
    // Serially the doubling's bitmaps must fit into the array's free part.
    par.min_length = options.parallel_min_length;
    par.doubling = options.reduce_by_doubling && options.doubling_min_threads <= 1;
    par.doubling_on_heap = options.doubling_heap_min_threads <= 1;
  }
  BZ_RETURN_IF_CANCELLED();
  ProgressMeter meter(options.progress, ProgressPhase::kSorting, kSortUnits, 1);
  BZDELTA_TRY(
      (sais<Index, std::uint8_t>(old.data(), suffix_array.data() + 1, n, 256, 0, par, &meter)));
  meter.finish();
  return {};
}

template IoResult<void> build_suffix_array<std::int32_t>(ByteView, std::span<std::int32_t>,
                                                         const SaBuildOptions&);
template IoResult<void> build_suffix_array<std::int64_t>(ByteView, std::span<std::int64_t>,
                                                         const SaBuildOptions&);

IoResult<SuffixArray> SuffixArray::build(ByteView old, bool wide, const SaBuildOptions& options) {
  SuffixArray result;
  const std::size_t slots = old.size() + 1;
  if (!wide && old.size() <= kMaxNarrowLength) {
    auto a = LargeArray<std::int32_t>::allocate(slots, PageHint::kHugePages);
    if (!a) return Err(std::move(a).error());
    BZDELTA_TRY(build_suffix_array<std::int32_t>(old, a->span(), options));
    result.array_ = std::move(a).value();
  } else {
    BZDELTA_ASSIGN_OR_RETURN(auto a,
                             LargeArray<std::int64_t>::allocate(slots, PageHint::kHugePages));
    BZDELTA_TRY(build_suffix_array<std::int64_t>(old, a.span(), options));
    result.array_ = std::move(a);
  }
  return result;
}

}  // namespace bzdelta
