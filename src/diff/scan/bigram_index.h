// The positions of a file grouped by the two bytes that start there, in
// increasing order inside each group: a counting sort of the positions by
// their first two bytes, the index of the sort-free scan
// (sort_free_finder.h). On request each group is also ordered by the third
// byte, so that the positions starting with three given bytes are one run
// of it: on a large file of varied bytes a group of two bytes is long.
//
// Internal to the diff engine; the tests include it.
#pragma once

#include <bzdelta/bytes.h>

#include <cstdint>
#include <vector>

#include "common/mapped_memory.h"
#include "common/thread_pool.h"

namespace bzdelta {

class BigramIndex {
 public:
  // Whether files of this length can be indexed (positions fit 32 bits).
  static bool fits(std::uint64_t size) { return size >= 2 && size < (std::uint64_t{1} << 32) - 1; }

  // The group of the two bytes at p: p[0] << 8 | p[1].
  static std::uint32_t key_at(const std::uint8_t* p) { return std::uint32_t{p[0]} << 8 | p[1]; }

  // Groups the positions 0 .. L - 2 of `data` (which must fit, see fits())
  // on `pool`. May throw std::bad_alloc. When the call is cancelled
  // meanwhile, the groups may be left unfinished: the index is then not to
  // be used.
  BigramIndex(ByteView data, ThreadPool& pool);

  // Orders each group by the byte after its two (the position without one,
  // L - 2, first), in increasing order inside each subgroup; empty groups
  // and those of more than kMaxSubdividedGroup positions stay as they are.
  // 64 MiB of tables.
  // May throw std::bad_alloc; when the call is cancelled meanwhile, the
  // index is not to be used.
  void subdivide(ThreadPool& pool);
  static constexpr std::uint32_t kMaxSubdividedGroup = std::uint32_t{1} << 20;

  // Group `key` is position(begin(key)) .. position(end(key) - 1); the
  // groups follow each other in key order, so begin(key) also counts the
  // positions of the smaller groups.
  std::uint32_t begin(std::uint32_t key) const { return start_[key]; }
  std::uint32_t end(std::uint32_t key) const { return start_[key + 1]; }
  std::uint32_t size(std::uint32_t key) const { return start_[key + 1] - start_[key]; }
  std::uint32_t position(std::uint32_t i) const { return pos_[i]; }

  // Whether group `key` is ordered by its third byte (see subdivide()).
  bool subdivided(std::uint32_t key) const {
    return !subdivided_.empty() && (subdivided_[key / 64] >> (key % 64) & 1) != 0;
  }
  // Subgroup `third` of a subdivided group: its positions whose third byte is
  // `third`, from sub_begin to sub_end.
  std::uint32_t sub_begin(std::uint32_t key, std::uint8_t third) const {
    return sub_[std::size_t{key} * 256 + third];
  }
  std::uint32_t sub_end(std::uint32_t key, std::uint8_t third) const {
    return third == 255 ? end(key) : sub_[std::size_t{key} * 256 + third + 1];
  }

 private:
  std::vector<std::uint32_t> start_;  // 65537 entries
  LargeArray<std::uint32_t> pos_;
  ByteView data_;
  LargeArray<std::uint32_t> sub_;          // 65536 x 256 subgroup starts, once subdivided
  std::vector<std::uint64_t> subdivided_;  // one bit per group
};

}  // namespace bzdelta
