// Suffix sorting of arbitrary old files, checked by an independent checker:
// the array must be a permutation of 0 .. L whose suffixes are in strictly
// increasing order (checked pair by pair with memcmp), and the group array
// must be its inverse. The induced sorter of the diff engine must give the
// same array with 32-bit and with 64-bit entries, serially and on a pool.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/thread_pool.h"
#include "diff/reference/doubling_sort.h"
#include "diff/suffix_array/induced_sort.h"
#include "fuzz/fuzz_support.h"

using namespace bzdelta;
using namespace bzdelta::fuzz;

namespace {

// True when old[a ..] sorts before old[b ..] in unsigned byte order, a proper
// prefix first.
bool suffix_less(ByteView old, std::size_t a, std::size_t b) {
  std::size_t la = old.size() - a, lb = old.size() - b;
  int c = std::memcmp(old.data() + a, old.data() + b, std::min(la, lb));
  return c < 0 || (c == 0 && la < lb);
}

template <typename Index>
void check_suffix_array(ByteView old, const std::vector<Index>& sa, const char* name) {
  std::size_t n = old.size() + 1;
  check(sa.size() == n, name, "wrong length");
  std::vector<bool> seen(n);
  for (Index p : sa) {
    check(p >= 0 && static_cast<std::size_t>(p) < n, name, "entry out of range");
    check(!seen[static_cast<std::size_t>(p)], name, "entry repeated");
    seen[static_cast<std::size_t>(p)] = true;
  }
  for (std::size_t i = 1; i < n; ++i)
    check(suffix_less(old, static_cast<std::size_t>(sa[i - 1]), static_cast<std::size_t>(sa[i])),
          name, "suffixes out of order at " + std::to_string(i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView old(data, size);
  std::vector<std::int64_t> sa(size + 1), group(size + 1);
  sort_suffixes(old, sa, group);
  check_suffix_array(old, sa, "sort_suffixes");
  for (std::size_t i = 0; i <= size; ++i)
    check(group[static_cast<std::size_t>(sa[i])] == static_cast<std::int64_t>(i),
          "group_of is not the inverse of the suffix array");

  std::vector<std::int32_t> narrow(size + 1, -7);
  check(build_suffix_array<std::int32_t>(old, narrow).ok(), "build_suffix_array<int32_t>");
  check(std::equal(narrow.begin(), narrow.end(), sa.begin()),
        "32-bit induced sort differs from sort_suffixes");
  std::vector<std::int64_t> wide(size + 1, -7);
  check(build_suffix_array<std::int64_t>(old, wide).ok(), "build_suffix_array<int64_t>");
  check(wide == sa, "64-bit induced sort differs from sort_suffixes");

  // The serial doubling of the reduced string, at any size.
  SaBuildOptions serial;
  serial.parallel_min_length = 0;
  std::vector<std::int32_t> doubled(size + 1, -7);
  check(build_suffix_array<std::int32_t>(old, doubled, serial).ok(), "serial build");
  check(std::equal(doubled.begin(), doubled.end(), sa.begin()),
        "serial induced sort with doubling differs from sort_suffixes");

  // The parallel scans and the doubling of the reduced string, at any size.
  static ThreadPool pool(4);
  SaBuildOptions parallel;
  parallel.pool = &pool;
  parallel.parallel_min_input = 0;
  parallel.parallel_min_length = 0;
  parallel.parallel_min_threads = 2;
  parallel.spare_cores_only = false;
  parallel.block_slots_per_thread = 64;
  std::vector<std::int32_t> on_pool(size + 1, -7);
  check(build_suffix_array<std::int32_t>(old, on_pool, parallel).ok(), "parallel build");
  check(std::equal(on_pool.begin(), on_pool.end(), sa.begin()),
        "parallel induced sort differs from sort_suffixes");
  return 0;
}
