// The independent oracle of the suffix-array tests: all L + 1 suffixes of a
// string (the empty one included) sorted by plain unsigned byte-string
// comparison, a proper prefix first.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/file_io.h"

namespace bzdelta::test {

inline std::vector<std::int64_t> naive_suffix_array(const Bytes& s) {
  std::vector<std::int64_t> sa(s.size() + 1);
  for (std::size_t i = 0; i < sa.size(); ++i) sa[i] = static_cast<std::int64_t>(i);
  std::sort(sa.begin(), sa.end(), [&](std::int64_t a, std::int64_t b) {
    const std::size_t la = s.size() - a, lb = s.size() - b;
    const int c = std::memcmp(s.data() + a, s.data() + b, std::min(la, lb));
    return c != 0 ? c < 0 : la < lb;
  });
  return sa;
}

}  // namespace bzdelta::test
