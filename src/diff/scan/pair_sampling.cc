#include "diff/scan/pair_sampling.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/call_context.h"

namespace bzdelta {

namespace {

constexpr std::size_t kSampleWindow = 32;
constexpr std::uint64_t kSampleBase = 0x9E3779B97F4A7C15ull;
// A window is sampled when its hash is below 2^64 / kSampleRate.
constexpr std::uint64_t kSampleRate = 4096;
// The pieces of the pool's work: of at least this many windows.
constexpr std::size_t kMinPiece = std::size_t{1} << 20;

// The windows of one piece are hashed in this many lanes side by side: each
// lane's rolling hash is a chain of multiplies, so one chain alone keeps the
// core waiting on each product.
constexpr std::size_t kLanes = 4;

// The hashes of the sampled windows of data, sorted, without repeats.
std::vector<std::uint64_t> sample_hashes(ByteView data, ThreadPool& pool) {
  if (data.size() < kSampleWindow) return {};
  const std::size_t windows = data.size() - kSampleWindow + 1;
  const std::size_t pieces = std::min<std::size_t>(pool.size(), windows / kMinPiece + 1);
  std::uint64_t drop = 1;  // kSampleBase^kSampleWindow: the weight of the byte leaving
  for (std::size_t i = 0; i < kSampleWindow; ++i) drop *= kSampleBase;
  std::uint64_t leaving[256];  // drop times each byte value
  for (std::size_t b = 0; b < 256; ++b) leaving[b] = drop * b;
  // Each lane keeps its samples; a window repeated at once (a run) counts
  // once. Samples are about one window in kSampleRate, so room for twice
  // that is reserved here, where a failure to get it can be thrown.
  std::vector<std::vector<std::uint64_t>> found(pieces * kLanes);
  for (auto& f : found) f.reserve(2 * (windows / pieces / kLanes) / kSampleRate + 16);
  constexpr std::uint64_t kBelow = ~std::uint64_t{0} / kSampleRate;
  parallel_for(pool, windows, pieces, [&](std::size_t k, std::size_t from, std::size_t to) {
    const std::uint8_t* t = data.data();
    // Lane j looks at the windows at[j] .. at[j] + step - 1; the last lane
    // then goes on alone to the end of the piece.
    const std::size_t step = (to - from) / kLanes;
    std::size_t at[kLanes];
    std::uint64_t h[kLanes] = {};
    bool full[kLanes] = {};  // far more samples than expected: enough to judge by
    for (std::size_t j = 0; j < kLanes; ++j) {
      at[j] = from + j * step;
      for (std::size_t i = at[j]; i < at[j] + kSampleWindow; ++i) h[j] = h[j] * kSampleBase + t[i];
    }
    const auto keep = [&](std::size_t j) {
      std::vector<std::uint64_t>& f = found[k * kLanes + j];
      if (full[j] || (!f.empty() && f.back() == h[j])) return;
      if (f.size() == f.capacity()) {
        full[j] = true;
      } else {
        f.push_back(h[j]);
      }
    };
    const auto roll = [&](std::size_t j) {
      ++at[j];
      h[j] = h[j] * kSampleBase + t[at[j] + kSampleWindow - 1] - leaving[t[at[j] - 1]];
    };
    static_assert(kLanes == 4, "the loop below names each lane");
    for (std::size_t n = 0; n < step; ++n) {
      if ((h[0] < kBelow) | (h[1] < kBelow) | (h[2] < kBelow) | (h[3] < kBelow)) {
        for (std::size_t j = 0; j < kLanes; ++j) {
          if (h[j] < kBelow) keep(j);
        }
      }
      if (n + 1 == step) break;
      roll(0);
      roll(1);
      roll(2);
      roll(3);
    }
    // The last lane's own windows beyond the others'.
    constexpr std::size_t kLast = kLanes - 1;
    if (step == 0 && h[kLast] < kBelow) keep(kLast);
    while (at[kLast] + 1 < to && !full[kLast]) {
      roll(kLast);
      if (h[kLast] < kBelow) keep(kLast);
    }
  });
  std::vector<std::uint64_t> all;
  for (auto& f : found) all.insert(all.end(), f.begin(), f.end());
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace

double shared_samples(ByteView old, ByteView neu, ThreadPool& pool) {
  const std::vector<std::uint64_t> in_old = sample_hashes(old, pool);
  if (call_cancelled()) return 0.0;
  const std::vector<std::uint64_t> in_new = sample_hashes(neu, pool);
  if (in_new.empty()) return 1.0;
  std::size_t shared = 0;
  for (const std::uint64_t h : in_new)
    shared += std::binary_search(in_old.begin(), in_old.end(), h);
  return static_cast<double>(shared) / static_cast<double>(in_new.size());
}

}  // namespace bzdelta
