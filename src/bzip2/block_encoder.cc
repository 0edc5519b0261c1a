#include "bzip2/block_encoder.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "bzip2/bits.h"
#include "bzip2/crc.h"
#include "bzip2/format.h"
#include "common/mapped_memory.h"

namespace bzdelta::bzip2 {

namespace {

// libbz2's compressor refines its code tables in this many passes, and
// keeps its code lengths to this many bits (the format allows
// kMaxCodeLength).
constexpr int kPasses = 4;
constexpr int kCompressorCodeLength = 17;

// The encoder's arrays are mapped and unmapped whole: from malloc, each
// pool thread's arena would keep megabytes of them for good.
template <typename T>
LargeArray<T> mapped(std::size_t count) {
  auto a = LargeArray<T>::allocate(count);
  if (!a) throw std::bad_alloc();
  return std::move(*a);
}

// libbz2's input stage: runs of 4 to 255 equal bytes become 4 bytes and a
// count, the checksum covers the bytes as given.
//
// libbz2 codes a run once the byte after it comes, and checks before each
// byte whether the block is full; fed everything and then told to finish,
// it ends with the last run still pending and codes it into the same block.
// So the input makes one block exactly when the bytes coded before the
// last run stay below kBlockFullSymbols.
class RunLengthCoder {
 public:
  // `block` holds kBlockFullSymbols + 4 bytes.
  explicit RunLengthCoder(std::uint8_t* block) : block_(block) {}

  // False once the input can no longer make one block.
  bool add(ByteView piece) {
    const std::uint8_t* p = piece.data();
    const std::uint8_t* const end = p + piece.size();
    while (p < end) {
      if (len_ == 0 || *p != ch_) {
        if (len_ > 0 && !flush()) return false;
        ch_ = *p;
      }
      const std::size_t limit =
          std::min<std::size_t>(255 - len_, static_cast<std::size_t>(end - p));
      std::size_t k = 1;
      while (k + 8 <= limit && equal8(p + k, ch_)) k += 8;
      while (k < limit && p[k] == ch_) ++k;
      len_ += static_cast<std::uint32_t>(k);
      p += k;
      if (len_ == 255 && !flush()) return false;
    }
    return true;
  }

  // Whether the whole input makes one block.
  bool finish() {
    if (len_ > 0 && !flush()) return false;
    return size_ - last_stored_ < kBlockFullSymbols;
  }
  std::uint32_t size() const { return size_; }
  std::uint32_t crc() const { return ~crc_; }
  const std::array<bool, 256>& in_use() const { return in_use_; }

 private:
  static bool equal8(const std::uint8_t* p, std::uint8_t c) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w == c * 0x0101010101010101ull;
  }

  bool flush() {
    crc_ = update_crc_fill(crc_, ch_, len_);
    in_use_[ch_] = true;
    const std::uint32_t stored = len_ < 4 ? len_ : 5;
    // The block was full before this run: it cannot be the last.
    if (size_ >= kBlockFullSymbols) return false;
    last_stored_ = stored;
    std::memset(block_ + size_, ch_, std::min<std::uint32_t>(len_, 4));
    if (len_ >= 4) {
      in_use_[len_ - 4] = true;
      block_[size_ + 4] = static_cast<std::uint8_t>(len_ - 4);
    }
    size_ += stored;
    len_ = 0;
    return true;
  }

  std::uint8_t* block_;
  std::uint32_t size_ = 0;
  std::array<bool, 256> in_use_{};
  std::uint32_t crc_ = kCrcStart;
  std::uint8_t ch_ = 0;
  std::uint32_t len_ = 0;
  std::uint32_t last_stored_ = 0;  // bytes the last run coded took
};

// Whether s[0 .. n) is a proper power of a shorter string, from its longest
// border (the prefix function, into `border`, n entries).
bool repeats_exactly(const std::uint8_t* s, std::uint32_t n, std::uint32_t* border) {
  border[0] = 0;
  for (std::uint32_t i = 1; i < n; ++i) {
    std::uint32_t k = border[i - 1];
    while (k > 0 && s[i] != s[k]) k = border[k - 1];
    if (s[i] == s[k]) ++k;
    border[i] = k;
  }
  const std::uint32_t period = n - border[n - 1];
  return period < n && n % period == 0;
}

constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;

// Suffix array of s[0 .. n) over symbols 0 .. k - 1 by induced sorting, the
// end of the string sorting below every symbol.
template <typename Sym>
void induced_sort(const Sym* s, std::uint32_t* sa, std::uint32_t n, std::uint32_t k) {
  if (n == 0) return;
  // 1: S-type (smaller than the suffix after it).
  const LargeArray<std::uint8_t> stype = mapped<std::uint8_t>(n);
  for (std::uint32_t i = n - 1; i-- > 0;)
    stype[i] = s[i] < s[i + 1] || (s[i] == s[i + 1] && stype[i + 1]);
  const auto lms = [&](std::uint32_t i) { return i > 0 && stype[i] && !stype[i - 1]; };

  const LargeArray<std::uint32_t> count = mapped<std::uint32_t>(k);
  for (std::uint32_t i = 0; i < n; ++i) ++count[s[i]];
  const LargeArray<std::uint32_t> bucket = mapped<std::uint32_t>(k);
  const auto starts = [&] {
    std::uint32_t sum = 0;
    for (std::uint32_t c = 0; c < k; ++c) {
      bucket[c] = sum;
      sum += count[c];
    }
  };
  const auto ends = [&] {
    std::uint32_t sum = 0;
    for (std::uint32_t c = 0; c < k; ++c) {
      sum += count[c];
      bucket[c] = sum;
    }
  };
  const auto induce = [&] {
    starts();
    // The last suffix is L-type and follows the end: it comes first.
    sa[bucket[s[n - 1]]++] = n - 1;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t j = sa[i];
      if (j != kEmpty && j > 0 && !stype[j - 1]) sa[bucket[s[j - 1]]++] = j - 1;
    }
    ends();
    for (std::uint32_t i = n; i-- > 0;) {
      const std::uint32_t j = sa[i];
      if (j != kEmpty && j > 0 && stype[j - 1]) sa[--bucket[s[j - 1]]] = j - 1;
    }
  };

  // Stage 1: the LMS substrings sorted.
  std::fill(sa, sa + n, kEmpty);
  ends();
  for (std::uint32_t i = 1; i < n; ++i)
    if (lms(i)) sa[--bucket[s[i]]] = i;
  induce();

  std::uint32_t n1 = 0;
  for (std::uint32_t i = 0; i < n; ++i)
    if (lms(sa[i])) sa[n1++] = sa[i];
  std::fill(sa + n1, sa + n, kEmpty);
  std::uint32_t names = 0;
  std::uint32_t prev = kEmpty;
  for (std::uint32_t i = 0; i < n1; ++i) {
    const std::uint32_t pos = sa[i];
    bool differ = prev == kEmpty;
    for (std::uint32_t d = 0; !differ; ++d) {
      if (pos + d == n || prev + d == n || s[pos + d] != s[prev + d] ||
          stype[pos + d] != stype[prev + d]) {
        differ = true;
      } else if (d > 0 && (lms(pos + d) || lms(prev + d))) {
        break;
      }
    }
    if (differ) {
      ++names;
      prev = pos;
    }
    sa[n1 + pos / 2] = names - 1;
  }
  for (std::uint32_t i = n, j = n; i-- > n1;)
    if (sa[i] != kEmpty) sa[--j] = sa[i];

  // Stage 2: the LMS suffixes sorted, recursively while names repeat.
  std::uint32_t* const reduced = sa + n - n1;
  if (names < n1) {
    induced_sort<std::uint32_t>(reduced, sa, n1, names);
  } else {
    for (std::uint32_t i = 0; i < n1; ++i) sa[reduced[i]] = i;
  }

  // Stage 3: every suffix induced from the sorted LMS suffixes.
  for (std::uint32_t i = 1, j = 0; i < n; ++i)
    if (lms(i)) reduced[j++] = i;
  for (std::uint32_t i = 0; i < n1; ++i) sa[i] = reduced[sa[i]];
  std::fill(sa + n1, sa + n, kEmpty);
  ends();
  for (std::uint32_t i = n1; i-- > 0;) {
    const std::uint32_t j = sa[i];
    sa[i] = kEmpty;
    sa[--bucket[s[j]]] = j;
  }
  induce();
}

// Where the least rotation of s[0 .. n) starts: two candidates advance past
// each other's losing comparisons, so the whole search is linear.
std::uint32_t least_rotation(const std::uint8_t* s, std::uint32_t n) {
  std::uint32_t i = 0, j = 1, k = 0;
  while (i < n && j < n && k < n) {
    const std::uint8_t a = s[i + k < n ? i + k : i + k - n];
    const std::uint8_t b = s[j + k < n ? j + k : j + k - n];
    if (a == b) {
      ++k;
      continue;
    }
    if (a > b) {
      i += k + 1;
    } else {
      j += k + 1;
    }
    if (i == j) ++j;
    k = 0;
  }
  return std::min(i, j);
}

// The rotations of block[0 .. n), all distinct, in sorted order into
// `order`. The least rotation of a block that does not repeat one string is
// a Lyndon word, whose rotations sort as its suffixes do (a suffix that is a
// prefix of another sorts first, as the rotation it starts does: what
// follows it in the rotation, the word itself, is smaller than any proper
// suffix of the word and no prefix of one). So the suffixes of that
// rotation, shifted back, give the order.
void sort_rotations(const std::uint8_t* block, std::uint32_t n, std::uint32_t* order) {
  const std::uint32_t start = least_rotation(block, n);
  {
    const LargeArray<std::uint8_t> word = mapped<std::uint8_t>(n);
    std::rotate_copy(block, block + start, block + n, word.data());
    induced_sort<std::uint8_t>(word.data(), order, n, 256);
  }
  for (std::uint32_t i = 0; i < n; ++i)
    order[i] = order[i] < n - start ? order[i] + start : order[i] - (n - start);
}

// libbz2's Huffman code lengths, at most `max_len`: weights carry the depth
// in their low byte, and frequencies are halved until no code is longer.
void make_code_lengths(std::uint8_t* len, const std::int32_t* freq, int alpha, int max_len) {
  std::array<std::int32_t, kMaxAlphabet + 2> heap{};
  std::array<std::int32_t, kMaxAlphabet * 2> weight{};
  std::array<std::int32_t, kMaxAlphabet * 2> parent{};
  for (int i = 0; i < alpha; ++i) weight[i + 1] = (freq[i] == 0 ? 1 : freq[i]) << 8;
  const auto add_weights = [](std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(((static_cast<std::uint32_t>(a) & 0xffffff00u) +
                                      (static_cast<std::uint32_t>(b) & 0xffffff00u)) |
                                     (1 + std::max(a & 0xff, b & 0xff)));
  };
  for (;;) {
    int nodes = alpha;
    int n_heap = 0;
    heap[0] = 0;
    weight[0] = 0;
    parent[0] = -2;
    const auto up = [&](int z) {
      const std::int32_t tmp = heap[z];
      while (weight[tmp] < weight[heap[z >> 1]]) {
        heap[z] = heap[z >> 1];
        z >>= 1;
      }
      heap[z] = tmp;
    };
    const auto down = [&](int z) {
      const std::int32_t tmp = heap[z];
      for (;;) {
        int y = z << 1;
        if (y > n_heap) break;
        if (y < n_heap && weight[heap[y + 1]] < weight[heap[y]]) ++y;
        if (weight[tmp] < weight[heap[y]]) break;
        heap[z] = heap[y];
        z = y;
      }
      heap[z] = tmp;
    };
    for (int i = 1; i <= alpha; ++i) {
      parent[i] = -1;
      heap[++n_heap] = i;
      up(n_heap);
    }
    while (n_heap > 1) {
      const std::int32_t n1 = heap[1];
      heap[1] = heap[n_heap--];
      down(1);
      const std::int32_t n2 = heap[1];
      heap[1] = heap[n_heap--];
      down(1);
      ++nodes;
      parent[n1] = parent[n2] = nodes;
      weight[nodes] = add_weights(weight[n1], weight[n2]);
      parent[nodes] = -1;
      heap[++n_heap] = nodes;
      up(n_heap);
    }
    bool too_long = false;
    for (int i = 1; i <= alpha; ++i) {
      int depth = 0;
      for (int k = i; parent[k] >= 0; k = parent[k]) ++depth;
      len[i - 1] = static_cast<std::uint8_t>(depth);
      if (depth > max_len) too_long = true;
    }
    if (!too_long) return;
    for (int i = 1; i <= alpha; ++i) weight[i] = (1 + ((weight[i] >> 8) / 2)) << 8;
  }
}

// The move-to-front values of the sorted block with zero runs coded as
// RUNA/RUNB, ending with the end-of-block symbol.
// Into `out` (n + 1 entries); returns their count.
std::uint32_t mtf_values(const std::uint8_t* block, std::uint32_t n, const std::uint32_t* order,
                         const std::array<std::uint8_t, 256>& seq, int n_in_use,
                         std::array<std::int32_t, kMaxAlphabet>& freq, std::uint16_t* out) {
  const int eob = n_in_use + 1;
  std::uint32_t count = 0;
  std::array<std::uint8_t, 256> yy;
  for (int i = 0; i < 256; ++i) yy[i] = static_cast<std::uint8_t>(i);
  std::uint32_t zeros = 0;
  const auto put_zeros = [&] {
    if (zeros == 0) return;
    --zeros;
    for (;;) {
      const std::uint16_t sym = (zeros & 1) ? kRunB : kRunA;
      out[count++] = sym;
      ++freq[sym];
      if (zeros < 2) break;
      zeros = (zeros - 2) / 2;
    }
    zeros = 0;
  };
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t j = order[i] == 0 ? n - 1 : order[i] - 1;
    const std::uint8_t ll = seq[block[j]];
    if (yy[0] == ll) {
      ++zeros;
      continue;
    }
    put_zeros();
    int k = 1;
    while (yy[k] != ll) ++k;
    std::memmove(yy.data() + 1, yy.data(), static_cast<std::size_t>(k));
    yy[0] = ll;
    out[count++] = static_cast<std::uint16_t>(k + 1);
    ++freq[k + 1];
  }
  put_zeros();
  out[count++] = static_cast<std::uint16_t>(eob);
  ++freq[eob];
  return count;
}

// libbz2's coding tables, selectors and coded symbols.
void send_values(BitWriter& out, const std::uint16_t* mtfv, std::uint32_t count,
                 const std::array<std::int32_t, kMaxAlphabet>& mtf_freq,
                 const std::array<bool, 256>& in_use, int n_in_use) {
  const int alpha = n_in_use + 2;
  const auto n_mtf = static_cast<std::int32_t>(count);
  std::array<std::array<std::uint8_t, kMaxAlphabet>, kMaxTables> len;
  for (auto& l : len) l.fill(15);
  const int groups = n_mtf < 200 ? 2 : n_mtf < 600 ? 3 : n_mtf < 1200 ? 4 : n_mtf < 2400 ? 5 : 6;

  // Initial tables: the alphabet cut into ranges of about equal frequency.
  {
    int parts = groups;
    std::int32_t rem = n_mtf;
    int gs = 0;
    while (parts > 0) {
      const std::int32_t target = rem / parts;
      int ge = gs - 1;
      std::int32_t got = 0;
      while (got < target && ge < alpha - 1) got += mtf_freq[++ge];
      if (ge > gs && parts != groups && parts != 1 && ((groups - parts) % 2 == 1))
        got -= mtf_freq[ge--];
      for (int v = 0; v < alpha; ++v) len[parts - 1][v] = (v >= gs && v <= ge) ? 0 : 15;
      --parts;
      gs = ge + 1;
      rem -= got;
    }
  }

  std::vector<std::uint8_t> selector;
  std::array<std::array<std::int32_t, kMaxAlphabet>, kMaxTables> rfreq;
  for (int pass = 0; pass < kPasses; ++pass) {
    for (auto& f : rfreq) f.fill(0);
    selector.clear();
    for (std::int32_t gs = 0; gs < n_mtf; gs += kGroupSize) {
      const std::int32_t ge = std::min(gs + kGroupSize, n_mtf);
      std::array<std::uint32_t, kMaxTables> cost{};
      for (std::int32_t i = gs; i < ge; ++i)
        for (int t = 0; t < groups; ++t) cost[t] += len[t][mtfv[i]];
      std::uint32_t best_cost = 999999999;
      int best = -1;
      for (int t = 0; t < groups; ++t)
        if (cost[t] < best_cost) {
          best_cost = cost[t];
          best = t;
        }
      selector.push_back(static_cast<std::uint8_t>(best));
      for (std::int32_t i = gs; i < ge; ++i) ++rfreq[best][mtfv[i]];
    }
    for (int t = 0; t < groups; ++t)
      make_code_lengths(len[t].data(), rfreq[t].data(), alpha, kCompressorCodeLength);
  }

  std::array<std::array<std::uint32_t, kMaxAlphabet>, kMaxTables> code{};
  for (int t = 0; t < groups; ++t) {
    const int min_len = *std::min_element(len[t].begin(), len[t].begin() + alpha);
    const int max_len = *std::max_element(len[t].begin(), len[t].begin() + alpha);
    std::uint32_t next = 0;
    for (int l = min_len; l <= max_len; ++l) {
      for (int i = 0; i < alpha; ++i)
        if (len[t][i] == l) code[t][i] = next++;
      next <<= 1;
    }
  }

  // The symbol map: which sixteens of byte values occur, then which values.
  std::array<bool, 16> sixteens{};
  for (int i = 0; i < 256; ++i)
    if (in_use[i]) sixteens[i / 16] = true;
  for (int i = 0; i < 16; ++i) out.put(sixteens[i] ? 1 : 0, 1);
  for (int i = 0; i < 16; ++i)
    if (sixteens[i])
      for (int j = 0; j < 16; ++j) out.put(in_use[i * 16 + j] ? 1 : 0, 1);

  // The selectors, move-to-front coded in unary.
  out.put(static_cast<std::uint32_t>(groups), 3);
  out.put(static_cast<std::uint32_t>(selector.size()), 15);
  std::array<std::uint8_t, kMaxTables> pos{};
  for (int i = 0; i < groups; ++i) pos[i] = static_cast<std::uint8_t>(i);
  for (const std::uint8_t s : selector) {
    int j = 0;
    while (pos[j] != s) ++j;
    std::memmove(pos.data() + 1, pos.data(), static_cast<std::size_t>(j));
    pos[0] = s;
    for (int k = 0; k < j; ++k) out.put(1, 1);
    out.put(0, 1);
  }

  // The code lengths, each table's as steps from the one before.
  for (int t = 0; t < groups; ++t) {
    int cur = len[t][0];
    out.put(static_cast<std::uint32_t>(cur), 5);
    for (int i = 0; i < alpha; ++i) {
      for (; cur < len[t][i]; ++cur) out.put(2, 2);
      for (; cur > len[t][i]; --cur) out.put(3, 2);
      out.put(0, 1);
    }
  }

  // The symbols, each group of 50 by its table.
  std::size_t group = 0;
  for (std::int32_t gs = 0; gs < n_mtf; gs += kGroupSize, ++group) {
    const int t = selector[group];
    const std::int32_t ge = std::min(gs + kGroupSize, n_mtf);
    for (std::int32_t i = gs; i < ge; ++i) out.put(code[t][mtfv[i]], len[t][mtfv[i]]);
  }
}

}  // namespace

std::optional<Bytes> encode_one_block(const PackedBytes& input) {
  if (input.empty()) return std::nullopt;
  LargeArray<std::uint8_t> block = mapped<std::uint8_t>(kBlockFullSymbols + 4);
  RunLengthCoder coder(block.data());
  Bytes scratch(std::size_t{1} << 16);
  if (!input.for_each(scratch, [&](ByteView piece) { return coder.add(piece); }) || !coder.finish())
    return std::nullopt;
  const std::uint32_t n = coder.size();
  LargeArray<std::uint32_t> order = mapped<std::uint32_t>(n);
  if (repeats_exactly(block.data(), n, order.data())) return std::nullopt;
  sort_rotations(block.data(), n, order.data());
  std::uint32_t orig_ptr = 0;
  while (order[orig_ptr] != 0) ++orig_ptr;

  std::array<std::uint8_t, 256> seq{};
  int n_in_use = 0;
  for (int i = 0; i < 256; ++i)
    if (coder.in_use()[i]) seq[i] = static_cast<std::uint8_t>(n_in_use++);
  std::array<std::int32_t, kMaxAlphabet> freq{};
  const LargeArray<std::uint16_t> mtfv = mapped<std::uint16_t>(std::size_t{n} + 1);
  const std::uint32_t count =
      mtf_values(block.data(), n, order.data(), seq, n_in_use, freq, mtfv.data());
  order.reset();
  block.reset();

  BitWriter out;
  out.reserve(n / 2 + 1024);
  put_header(out, kLevelDigit);
  out.put(static_cast<std::uint32_t>(kBlockMagic >> 32), 16);
  out.put(static_cast<std::uint32_t>(kBlockMagic), 32);
  out.put(coder.crc(), kCrcBits);
  out.put(0, 1);  // not randomised
  out.put(orig_ptr, 24);
  send_values(out, mtfv.data(), count, freq, coder.in_use(), n_in_use);
  // One block: the combined checksum is the block's.
  put_trailer(out, coder.crc());
  return out.take_whole_bytes();
}

}  // namespace bzdelta::bzip2
