#include "bzip2/block_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "bzip2/crc.h"
#include "bzip2/format.h"
#include "bzip2/memory.h"

namespace bzdelta::bzip2 {

namespace {

// Codes this long or shorter are decoded by one table lookup.
constexpr int kFastBits = 10;
// A run of RUNA/RUNB symbols whose next weight reaches this is refused.
constexpr std::uint32_t kMaxRunWeight = std::uint32_t{2} << 20;

// Reads bits most significant first from a byte buffer; bits past its end
// read as zero, so looking ahead never reads out of bounds. Consuming past
// the block's end is caught by the caller comparing pos() with the end.
class BitSource {
 public:
  BitSource(const std::uint8_t* data, std::size_t size, std::uint64_t pos)
      : data_(data), size_(size), pos_(pos) {}

  // At least 57 bits from pos(), in the top bits.
  [[gnu::always_inline]] std::uint64_t window() const {
    const std::uint64_t byte = pos_ >> 3;
    std::uint64_t w = 0;
    if (byte + 8 <= size_) {
      std::memcpy(&w, data_ + byte, 8);
      w = __builtin_bswap64(w);
    } else {
      for (std::uint64_t i = 0; i < 8; ++i)
        w = (w << 8) | (byte + i < size_ ? data_[byte + i] : 0u);
    }
    return w << (pos_ & 7);
  }
  // `n` bits (1..32).
  std::uint32_t get(int n) {
    const auto v = static_cast<std::uint32_t>(window() >> (64 - n));
    pos_ += static_cast<std::uint64_t>(n);
    return v;
  }
  void skip(int n) { pos_ += static_cast<std::uint64_t>(n); }
  std::uint64_t pos() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::uint64_t pos_;
};

// One code table as a canonical prefix code: codes are given in order of
// length, and within a length in order of symbol.
struct HuffmanTable {
  // (symbol << 5) | length for each kFastBits-bit prefix that holds a whole
  // code; 0 where the code is longer.
  std::array<std::uint16_t, 1u << kFastBits> fast;
  std::array<std::uint32_t, kMaxCodeLength + 1> first;   // first code of each length
  std::array<std::uint32_t, kMaxCodeLength + 1> count;   // codes of each length
  std::array<std::uint32_t, kMaxCodeLength + 1> offset;  // their first index in `sorted`
  std::array<std::uint16_t, kMaxAlphabet> sorted;        // symbols by code

  // False unless `len` (1..20 each) is a complete prefix code.
  bool build(const std::uint8_t* len, int alpha) {
    count.fill(0);
    for (int s = 0; s < alpha; ++s) ++count[len[s]];
    std::uint64_t kraft = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l)
      kraft += std::uint64_t{count[l]} << (kMaxCodeLength - l);
    if (kraft != (std::uint64_t{1} << kMaxCodeLength)) return false;
    std::uint32_t code = 0, index = 0;
    for (int l = 1; l <= kMaxCodeLength; ++l) {
      first[l] = code;
      offset[l] = index;
      code = (code + count[l]) << 1;
      index += count[l];
    }
    std::array<std::uint32_t, kMaxCodeLength + 1> next = offset;
    for (int s = 0; s < alpha; ++s) sorted[next[len[s]]++] = static_cast<std::uint16_t>(s);
    fast.fill(0);
    for (int l = 1; l <= kFastBits; ++l) {
      for (std::uint32_t i = 0; i < count[l]; ++i) {
        const std::uint32_t c = first[l] + i;
        const std::uint32_t from = c << (kFastBits - l), to = (c + 1) << (kFastBits - l);
        const auto e = static_cast<std::uint16_t>((sorted[offset[l] + i] << 5) | l);
        for (std::uint32_t j = from; j < to; ++j) fast[j] = e;
      }
    }
    return true;
  }

  // The symbol whose code starts the top bits of `w`, and its length. The
  // code being complete, every bit string starts with one.
  [[gnu::always_inline]] std::uint32_t decode(std::uint64_t w, int* length) const {
    const std::uint16_t e = fast[w >> (64 - kFastBits)];
    if (e != 0) {
      *length = e & 31;
      return e >> 5;
    }
    const auto bits = static_cast<std::uint32_t>(w >> (64 - kMaxCodeLength));
    for (int l = kFastBits + 1; l <= kMaxCodeLength; ++l) {
      const std::uint32_t c = bits >> (kMaxCodeLength - l);
      if (c - first[l] < count[l]) {
        *length = l;
        return sorted[offset[l] + (c - first[l])];
      }
    }
    *length = 0;  // unreachable for a complete code
    return 0;
  }
};

// The move-to-front list. One library move per symbol measured faster than
// moving the list in 16-byte pieces (whose loads wait on the misaligned
// stores of the move before) and than 16 blocks of 16 entries.
class MoveToFront {
 public:
  MoveToFront() {
    for (int i = 0; i < 256; ++i) m_[i] = static_cast<std::uint8_t>(i);
  }
  std::uint8_t front() const { return m_[0]; }
  // Moves the entry at `k` (0..255) to the front and returns it.
  [[gnu::always_inline]] std::uint8_t take(std::uint32_t k) {
    const std::uint8_t u = m_[k];
    std::memmove(m_ + 1, m_, k);
    m_[0] = u;
    return u;
  }

 private:
  std::uint8_t m_[256];
};

}  // namespace

struct BlockDecoder::State {
  ~State() {
    give_back(tt);
    give_back(pool);
  }

  // Memory from the cache when there is one, else from the heap.
  void* obtain(std::size_t bytes) {
    return memory != nullptr ? Bzip2MemoryCache::allocate(memory, static_cast<int>(bytes), 1)
                             : ::operator new(bytes, std::nothrow);
  }
  template <typename T>
  void give_back(T*& p) {
    if (p == nullptr) return;
    if (memory != nullptr) Bzip2MemoryCache::release(memory, p);
    else ::operator delete(p, std::nothrow);
    p = nullptr;
  }

  bool decode(const std::uint8_t* data, std::size_t size, std::uint64_t first_bit,
              std::uint64_t bits, std::uint8_t level);
  // Follows the inverse transform from `first` for `n` bytes into `lin`.
  bool walk(std::uint32_t n, std::uint32_t first, std::uint32_t max_block);

  Bzip2MemoryCache* memory = nullptr;
  // The block's symbols, then the transform's vector, then (as bytes) the
  // block's bytes in order.
  std::uint32_t* tt = nullptr;
  std::uint8_t* pool = nullptr;  // chunks of the walk
  const std::uint8_t* lin = nullptr;
  std::uint32_t stored_crc = 0;
  std::array<HuffmanTable, kMaxTables> tables;
  std::array<std::uint8_t, kMaxSelectors> selectors;

  // Output state: the next byte of `lin`, bytes still to read, the run
  // being written, the fill still owed.
  std::uint32_t next = 0;
  std::uint32_t left = 0;
  std::uint32_t fill = 0;
  std::uint32_t equal = 0;  // length of the run of `last` so far, 0..4
  std::uint8_t last = 0;
  std::uint32_t crc = kCrcStart;
  bool failed = false;

  // Into zeroed memory (kZeroed), the zeros of a run past its first
  // kStoredZeros are not stored: the run so far is `zeros_in_row` long, its
  // unstored part begins at `zero_from` (counted from the block's first
  // byte), and ends up in `zeros` when long enough.
  template <bool kZeroed>
  bool produce(std::span<std::uint8_t> out, Step* step);
  void end_stretch(std::uint64_t end) {
    if (zeros_in_row > kStoredZeros && end - zero_from >= kZeroStretch) {
      try {
        zeros.push_back({zero_from, end - zero_from});
      } catch (const std::bad_alloc&) {
        // Only a hint to the consumer, which then reads the zeros.
      }
    }
    zeros_in_row = 0;
  }
  std::uint64_t produced = 0;  // bytes produced so far
  std::uint64_t zeros_in_row = 0;
  std::uint64_t zero_from = 0;
  std::vector<ZeroStretch> zeros;
};

template <bool kZeroed>
bool BlockDecoder::State::produce(std::span<std::uint8_t> out, Step* step) {
  std::uint8_t* const dst = out.data();
  const std::size_t cap = out.size();
  std::size_t o = 0;
  std::size_t unsummed = 0;  // first byte written that the checksum has not seen
  std::uint32_t at_lin = next, lin_left = left, owed = fill, run = equal, sum = crc;
  std::uint8_t prev = last;
  while (o < cap) {
    if (owed != 0) {
      sum = update_crc(sum, dst + unsummed, o - unsummed);
      const std::size_t k = std::min<std::size_t>(owed, cap - o);
      if (!kZeroed || prev != 0) {
        std::memset(dst + o, prev, k);
      } else {
        const std::uint64_t stored = zeros_in_row >= kStoredZeros
                                         ? 0
                                         : std::min<std::uint64_t>(k, kStoredZeros - zeros_in_row);
        std::memset(dst + o, 0, static_cast<std::size_t>(stored));
        if (zeros_in_row <= kStoredZeros && zeros_in_row + k > kStoredZeros)
          zero_from = produced + o + stored;
        zeros_in_row += k;
      }
      sum = update_crc_fill(sum, prev, k);
      o += k;
      unsummed = o;
      owed -= static_cast<std::uint32_t>(k);
      continue;
    }
    if (lin_left == 0) break;
    const std::uint8_t b = lin[at_lin++];
    --lin_left;
    if (run == 4) {
      // The byte after four equal ones counts the further copies.
      if (kZeroed && prev == 0 && zeros_in_row > kStoredZeros) {
        // The four zeros are the last bytes produced (those of this call
        // not yet summed), not all stored: summed without reading them.
        const std::size_t lits = std::min<std::size_t>(4, o - unsummed);
        sum = update_crc(sum, dst + unsummed, o - unsummed - lits);
        sum = update_crc_fill(sum, 0, lits);
        unsummed = o;
      }
      owed = b;
      run = 0;
      continue;
    }
    run = (run != 0 && b == prev) ? run + 1 : 1;
    prev = b;
    if constexpr (kZeroed) {
      if (b != 0) {
        if (zeros_in_row != 0) end_stretch(produced + o);
        dst[o] = b;
      } else if (++zeros_in_row <= kStoredZeros) {
        dst[o] = 0;
      } else if (zeros_in_row == kStoredZeros + 1) {
        zero_from = produced + o;
      }
    } else {
      dst[o] = b;
    }
    ++o;
  }
  sum = update_crc(sum, dst + unsummed, o - unsummed);
  crc = sum;
  next = at_lin;
  left = lin_left;
  fill = owed;
  equal = run;
  last = prev;
  produced += o;
  step->produced = o;
  if (lin_left == 0 && owed == 0) {
    // Four equal bytes at the very end lack their count.
    if (run == 4 || ~sum != stored_crc) {
      failed = true;
      return false;
    }
    if (kZeroed) end_stretch(produced);
    step->ended = true;
  }
  return true;
}

// The inverse transform is a walk through the vector, one load depending on
// the one before and mostly missing the cache. Walking it from several
// places at once keeps that many loads in flight: walks start at `first`
// (where the block's bytes begin) and at evenly spaced other positions,
// each walk stops where another began, and the pieces are then joined in
// the order the single walk would take them. A vector of several cycles
// (a block whose bytes repeat with a period) is walked round the cycle of
// `first` over and over, as the single walk would.
bool BlockDecoder::State::walk(std::uint32_t n, std::uint32_t first, std::uint32_t max_block) {
  // Positions take 20 bits above the byte; the top 4 bits tag the starts.
  constexpr std::uint32_t kWalks = 12;
  constexpr std::uint32_t kChunk = 4096;
  constexpr std::uint32_t kMaxChunks = kMaxBlockSymbols / kChunk + 1 + kWalks;
  constexpr std::uint32_t kNone = 0xFFFF;
  const std::uint32_t walks = std::min(kWalks, n);
  const std::uint32_t chunks = max_block / kChunk + 1 + kWalks;
  pool = static_cast<std::uint8_t*>(obtain(std::size_t{chunks} * kChunk));
  if (pool == nullptr) return false;

  struct Walk {
    std::uint32_t pos;
    std::uint8_t* out;
    std::uint8_t* end;
    std::uint16_t chunk;  // the one being written
  };
  std::array<Walk, kWalks> w;
  std::array<std::uint16_t, kWalks> head, after;  // first chunk; walk that follows
  std::array<std::uint16_t, kMaxChunks> chunk_next;
  std::array<std::uint16_t, kMaxChunks> chunk_len;
  std::uint32_t used_chunks = 0;
  const auto open_chunk = [&](Walk& k) {
    const auto c = static_cast<std::uint16_t>(used_chunks++);
    chunk_next[c] = kNone;
    k.chunk = c;
    k.out = pool + std::size_t{c} * kChunk;
    k.end = k.out + kChunk;
  };
  const std::uint32_t spacing = n / walks;
  for (std::uint32_t j = 0; j < walks; ++j) {
    const std::uint32_t start =
        static_cast<std::uint32_t>((first + std::uint64_t{j} * spacing) % n);
    tt[start] |= (j + 1) << 28;
    w[j].pos = start;
    open_chunk(w[j]);
    head[j] = w[j].chunk;
  }
  // Each walk's first step is at its own tag.
  for (std::uint32_t j = 0; j < walks; ++j) {
    const std::uint32_t e = tt[w[j].pos];
    *w[j].out++ = static_cast<std::uint8_t>(e);
    w[j].pos = (e >> 8) & 0xFFFFF;
  }
  std::uint32_t live = (1u << walks) - 1;
  while (live != 0) {
    for (std::uint32_t j = 0; j < walks; ++j) {
      if (!(live & (1u << j))) continue;
      Walk& k = w[j];
      const std::uint32_t e = tt[k.pos];
      if (e >> 28) {
        after[j] = static_cast<std::uint16_t>((e >> 28) - 1);
        chunk_len[k.chunk] = static_cast<std::uint16_t>(kChunk - (k.end - k.out));
        live &= ~(1u << j);
        continue;
      }
      *k.out++ = static_cast<std::uint8_t>(e);
      k.pos = (e >> 8) & 0xFFFFF;
      if (k.out == k.end) {
        if (used_chunks == chunks) return false;  // more bytes than the block holds
        chunk_len[k.chunk] = kChunk;
        const std::uint16_t done = k.chunk;
        open_chunk(k);
        chunk_next[done] = k.chunk;
      }
    }
  }

  // Join the pieces from the walk that began at `first`, into the vector's
  // own memory (no longer needed).
  auto* const bytes = reinterpret_cast<std::uint8_t*>(tt);
  std::uint32_t written = 0;
  std::uint32_t j = 0;
  for (std::uint32_t joined = 0;; ++joined) {
    if (joined == walks) return false;  // cannot happen: the pieces form a cycle
    for (std::uint16_t c = head[j]; c != kNone; c = chunk_next[c]) {
      if (chunk_len[c] > n - written) return false;
      std::memcpy(bytes + written, pool + std::size_t{c} * kChunk, chunk_len[c]);
      written += chunk_len[c];
    }
    j = after[j];
    if (j == 0 || written == n) break;
  }
  give_back(pool);
  if (written == 0) return false;
  // Round the cycle again until the block's length.
  while (written < n) {
    const std::uint32_t k = std::min(written, n - written);
    std::memcpy(bytes + written, bytes, k);
    written += k;
  }
  lin = bytes;
  return true;
}

bool BlockDecoder::State::decode(const std::uint8_t* data, std::size_t size,
                                 std::uint64_t first_bit, std::uint64_t bits, std::uint8_t level) {
  if (level < '1' || level > '9') return false;
  if (bits > std::uint64_t{size} * 8 || first_bit > std::uint64_t{size} * 8 - bits) return false;
  const std::uint64_t end = first_bit + bits;
  BitSource in(data, size, first_bit);
  const std::uint64_t magic = (std::uint64_t{in.get(24)} << 24) | in.get(24);
  if (magic != kBlockMagic) return false;
  stored_crc = in.get(32);
  if (in.get(1) != 0) return false;  // randomised
  const std::uint32_t orig_ptr = in.get(24);

  // The symbol map: which byte values occur, in order.
  std::array<std::uint8_t, 256> seq_to_byte;
  int in_use = 0;
  const std::uint32_t used16 = in.get(16);
  for (int i = 0; i < 16; ++i) {
    if ((used16 & (0x8000u >> i)) == 0) continue;
    const std::uint32_t used = in.get(16);
    for (int j = 0; j < 16; ++j)
      if (used & (0x8000u >> j)) seq_to_byte[in_use++] = static_cast<std::uint8_t>(i * 16 + j);
  }
  if (in_use == 0) return false;
  const int alpha = in_use + 2;
  const std::uint32_t eob = static_cast<std::uint32_t>(in_use) + 1;

  const int groups = static_cast<int>(in.get(3));
  if (groups < kMinTables || groups > kMaxTables) return false;
  const std::uint32_t n_selectors = in.get(15);
  // libbz2 keeps kMaxSelectors; a block with more is refused.
  if (n_selectors == 0 || n_selectors > kMaxSelectors) return false;
  {
    std::array<std::uint8_t, kMaxTables> order = {0, 1, 2, 3, 4, 5};
    for (std::uint32_t i = 0; i < n_selectors; ++i) {
      int j = 0;
      while (in.get(1) != 0) {
        if (++j >= groups) return false;
      }
      const std::uint8_t g = order[j];
      for (; j > 0; --j) order[j] = order[j - 1];
      order[0] = g;
      selectors[i] = g;
    }
  }
  if (in.pos() > end) return false;

  for (int t = 0; t < groups; ++t) {
    std::array<std::uint8_t, kMaxAlphabet> len;
    int cur = static_cast<int>(in.get(5));
    for (int s = 0; s < alpha; ++s) {
      for (;;) {
        if (cur < 1 || cur > kMaxCodeLength) return false;
        if (in.get(1) == 0) break;
        cur += in.get(1) == 0 ? 1 : -1;
      }
      len[s] = static_cast<std::uint8_t>(cur);
    }
    if (!tables[t].build(len.data(), alpha)) return false;
  }
  if (in.pos() > end) return false;

  const std::uint32_t max_block = block_symbols(level);
  // The size libbz2 asks for the same array, so that the cache reuses one
  // mapping for either decoder.
  tt = static_cast<std::uint32_t*>(obtain(std::size_t{max_block} * sizeof(std::uint32_t)));
  if (tt == nullptr) return false;

  // Codes, runs and move-to-front: the block's bytes into tt.
  std::array<std::uint32_t, 256> counts{};
  MoveToFront mtf;
  std::uint32_t selector = 0;
  int group_left = 0;
  const HuffmanTable* table = nullptr;
  bool bad = false;
  const auto next_symbol = [&]() __attribute__((always_inline))->std::uint32_t {
    if (group_left == 0) {
      if (selector >= n_selectors || in.pos() > end) {
        bad = true;
        return eob;
      }
      table = &tables[selectors[selector++]];
      group_left = kGroupSize;
    }
    --group_left;
    int length;
    const std::uint32_t sym = table->decode(in.window(), &length);
    if (length == 0) bad = true;
    in.skip(length);
    return sym;
  };

  std::uint32_t n = 0;
  std::uint32_t sym = next_symbol();
  while (!bad && sym != eob) {
    if (sym <= kRunB) {
      std::uint32_t run = 0;
      std::uint32_t weight = 1;
      do {
        if (weight >= kMaxRunWeight) return false;
        run += weight << sym;
        weight <<= 1;
        sym = next_symbol();
      } while (!bad && sym <= kRunB);
      if (bad || run > max_block - n) return false;
      const std::uint8_t b = seq_to_byte[mtf.front()];
      counts[b] += run;
      std::fill(tt + n, tt + n + run, std::uint32_t{b});
      n += run;
      continue;
    }
    if (n >= max_block) return false;
    const std::uint8_t b = seq_to_byte[mtf.take(sym - 1)];
    ++counts[b];
    tt[n++] = b;
    sym = next_symbol();
  }
  if (bad || in.pos() != end) return false;
  if (orig_ptr >= n) return false;

  // The inverse transform's vector: each entry keeps its byte in the low 8
  // bits and gains the position of the entry that follows it.
  std::array<std::uint32_t, 256> start;
  std::uint32_t sum = 0;
  for (int i = 0; i < 256; ++i) {
    start[i] = sum;
    sum += counts[i];
  }
  for (std::uint32_t i = 0; i < n; ++i) tt[start[tt[i] & 0xFF]++] |= i << 8;
  if (!walk(n, tt[orig_ptr] >> 8, max_block)) return false;
  next = 0;
  left = n;
  return true;
}

BlockDecoder::BlockDecoder(Bzip2MemoryCache* memory) : memory_(memory) {}
BlockDecoder::~BlockDecoder() = default;

bool BlockDecoder::start(const std::uint8_t* data, std::size_t size, std::uint64_t first_bit,
                         std::uint64_t bits, std::uint8_t level) {
  if (state_) return false;
  state_.reset(new (std::nothrow) State);
  if (!state_) return false;
  state_->memory = memory_;
  if (state_->decode(data, size, first_bit, bits, level)) return true;
  state_.reset();
  return false;
}

std::uint32_t BlockDecoder::stored_crc() const { return state_ ? state_->stored_crc : 0; }

bool BlockDecoder::produce(std::span<std::uint8_t> out, Step* step, bool zeroed) {
  *step = Step{};
  if (!state_ || state_->failed) return false;
  return zeroed ? state_->produce<true>(out, step) : state_->produce<false>(out, step);
}

std::span<const ZeroStretch> BlockDecoder::zero_stretches() const {
  if (!state_) return {};
  return state_->zeros;
}

}  // namespace bzdelta::bzip2
