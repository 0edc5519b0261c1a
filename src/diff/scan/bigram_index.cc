#include "diff/scan/bigram_index.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>

#include "common/call_context.h"
#include "common/platform/platform.h"

namespace bzdelta {

namespace {

// The counting sort's pieces: at most this many, of at least this many positions.
constexpr std::size_t kMaxPieces = 16;
constexpr std::size_t kMinPiece = std::size_t{1} << 20;

// The scatter's batches: the slots of one batch are taken from the
// counters, and their lines prefetched, while the batch before is written.
constexpr std::size_t kBatch = 128;
// How many entries ahead the subdivision fetches an entry's third byte.
constexpr std::uint32_t kSubdivideAhead = 64;

// Writes positions a .. b - 1 of `t` to their groups' next slots, `at`
// holding those slots by key. Taking a batch's slots apart from writing
// them keeps each write's address off the chain of counter updates, and
// lets the next batch's lines come in meanwhile.
void scatter(const std::uint8_t* t, std::size_t a, std::size_t b, std::uint32_t* at,
             std::uint32_t* pos) {
  std::uint32_t slots[2][kBatch];
  std::uint32_t* current = slots[0];
  std::uint32_t* next = slots[1];
  const auto take = [&](std::size_t from, std::uint32_t* into) {
    for (std::size_t i = 0; i < kBatch; ++i) {
      into[i] = at[BigramIndex::key_at(t + from + i)]++;
      __builtin_prefetch(pos + into[i], 1);
    }
  };
  const auto put = [&](std::size_t from, const std::uint32_t* slot) {
    for (std::size_t i = 0; i < kBatch; ++i) pos[slot[i]] = static_cast<std::uint32_t>(from + i);
  };
  std::size_t p = a;
  if (b - a >= 2 * kBatch) {
    take(p, current);
    for (; p + 2 * kBatch <= b; p += kBatch) {
      take(p + kBatch, next);
      put(p, current);
      std::swap(current, next);
    }
    put(p, current);
    p += kBatch;
  }
  for (; p < b; ++p) pos[at[BigramIndex::key_at(t + p)]++] = static_cast<std::uint32_t>(p);
}

}  // namespace

BigramIndex::BigramIndex(ByteView data, ThreadPool& pool) : start_(65537, 0), data_(data) {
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
  // Fault the array in first, piece by piece: the scattered writes below
  // would otherwise fault its pages in one at a time from every thread at
  // once.
  parallel_for(pool, count, pieces, [&](std::size_t, std::size_t from, std::size_t to) {
    in_steps(from, to, [&](std::size_t a, std::size_t b) {
      platform::populate_memory(pos_.data() + a, (b - a) * sizeof(std::uint32_t));
    });
  });
  parallel_for(pool, count, pieces, [&](std::size_t k, std::size_t from, std::size_t to) {
    std::uint32_t* at = next.data() + k * 65536;
    in_steps(from, to, [&](std::size_t a, std::size_t b) { scatter(t, a, b, at, pos_.data()); });
  });
}

void BigramIndex::subdivide(ThreadPool& pool) {
  auto sub = LargeArray<std::uint32_t>::allocate(std::size_t{65536} * 256);
  if (!sub) throw std::bad_alloc();
  std::vector<std::uint64_t> subdivided(65536 / 64, 0);
  const std::uint8_t* t = data_.data();
  const std::uint32_t last = static_cast<std::uint32_t>(data_.size() - 2);  // no third byte
  // Pieces of whole groups of about equal positions; each piece sorts its
  // groups by the third byte through a buffer of its own.
  const std::size_t count = data_.size() - 1;
  const std::size_t pieces =
      std::min<std::size_t>({pool.size(), kMaxPieces, count / kMinPiece + 1});
  std::vector<std::uint32_t> first_key(pieces + 1, 65536);
  for (std::size_t k = 0, key = 0; k < pieces; ++k) {
    while (key < 65536 && start_[key] < count * k / pieces) ++key;
    first_key[k] = static_cast<std::uint32_t>(key);
  }
  std::uint32_t* subs = sub->data();
  parallel_for(pool, pieces, pieces, [&](std::size_t, std::size_t from, std::size_t to) {
    std::vector<std::uint32_t> buffer;
    std::vector<std::uint16_t> slot;  // each entry's subgroup, 0 for the position without one
    for (std::size_t k = from; k < to; ++k) {
      for (std::uint32_t key = first_key[k]; key < first_key[k + 1]; ++key) {
        if (call_cancelled()) return;
        const std::uint32_t b = start_[key];
        const std::uint32_t e = start_[key + 1];
        if (e == b || e - b > kMaxSubdividedGroup) continue;
        // The third bytes lie all over the file: each is fetched once,
        // kSubdivideAhead entries ahead of its use.
        slot.resize(e - b);
        std::uint32_t counts[257] = {};
        for (std::uint32_t i = b; i < e; ++i) {
          if (i + kSubdivideAhead < e) __builtin_prefetch(t + pos_[i + kSubdivideAhead] + 2);
          const std::uint32_t q = pos_[i];
          const std::uint16_t c = q == last ? 0 : static_cast<std::uint16_t>(1 + t[q + 2]);
          slot[i - b] = c;
          ++counts[c];
        }
        std::uint32_t at[257];
        std::uint32_t sum = 0;
        for (int c = 0; c < 257; ++c) {
          at[c] = sum;
          sum += counts[c];
          if (c > 0) subs[std::size_t{key} * 256 + (c - 1)] = b + at[c];
        }
        buffer.resize(e - b);
        for (std::uint32_t i = b; i < e; ++i) buffer[at[slot[i - b]]++] = pos_[i];
        std::copy(buffer.begin(), buffer.end(), pos_.data() + b);
      }
    }
  });
  if (call_cancelled()) return;
  // Pieces need not start on a word of bits: the bits are set here.
  for (std::uint32_t key = 0; key < 65536; ++key) {
    const std::uint32_t size = start_[key + 1] - start_[key];
    if (size > 0 && size <= kMaxSubdividedGroup)
      subdivided[key / 64] |= std::uint64_t{1} << (key % 64);
  }
  sub_ = std::move(sub).value();
  subdivided_ = std::move(subdivided);
}

}  // namespace bzdelta
