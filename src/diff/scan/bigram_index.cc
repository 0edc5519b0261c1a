#include "diff/scan/bigram_index.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/call_context.h"

namespace bzdelta {

namespace {

// The counting sort's pieces: at most this many, of at least this many positions.
constexpr std::size_t kMaxPieces = 16;
constexpr std::size_t kMinPiece = std::size_t{1} << 20;

}  // namespace

BigramIndex::BigramIndex(ByteView data, ThreadPool& pool) : start_(65537, 0) {
  const std::uint64_t l = data.size();
  const std::uint8_t* t = data.data();
  // Counting sort of positions 0 .. L - 2 by key, in pieces on the pool:
  // each piece counts its keys, then writes its positions after those of
  // the earlier pieces, so each group holds its positions in order.
  const std::size_t count = l - 1;
  const std::size_t pieces =
      std::min<std::size_t>({pool.size(), kMaxPieces, count / kMinPiece + 1});
  std::vector<std::uint32_t> next(pieces * 65536, 0);
  // The loops over positions look at the call's cancellation every step
  // and stop early; the caller then drops the index unused.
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
  // The scatter below writes all over the array: huge pages spare it a TLB
  // miss on nearly every write.
  auto positions = LargeArray<std::uint32_t>::allocate(count, PageHint::kHugePages);
  if (!positions) throw std::bad_alloc();
  pos_ = std::move(positions).value();
  // Touch the array in order first, piece by piece: the scattered writes
  // below would otherwise fault its pages in one at a time from every
  // thread at once.
  parallel_for(pool, count, pieces, [&](std::size_t, std::size_t from, std::size_t to) {
    in_steps(from, to, [&](std::size_t a, std::size_t b) {
      std::memset(pos_.data() + a, 0, (b - a) * sizeof(std::uint32_t));
    });
  });
  parallel_for(pool, count, pieces, [&](std::size_t k, std::size_t from, std::size_t to) {
    std::uint32_t* at = next.data() + k * 65536;
    in_steps(from, to, [&](std::size_t a, std::size_t b) {
      for (std::size_t p = a; p < b; ++p) pos_[at[key_at(t + p)]++] = static_cast<std::uint32_t>(p);
    });
  });
}

}  // namespace bzdelta
