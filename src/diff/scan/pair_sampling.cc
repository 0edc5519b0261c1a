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
