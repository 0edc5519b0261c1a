// The block decoder against libbz2 on every block: byte-identical output
// wherever the decoder accepts, and a refusal wherever libbz2 fails.
#include "bzip2/block_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "bzip2/crc.h"
#include "support/block_oracle.h"
#include "support/bzip2_helpers.h"
#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::BlockBits;

// The stretches lie in order inside `bytes`, apart, each at least the
// least length long and all zeros; returns the bytes they cover.
std::uint64_t check_stretches(const Bytes& bytes, const std::vector<ZeroStretch>& zeros) {
  std::uint64_t end = 0, covered = 0;
  for (const ZeroStretch& z : zeros) {
    EXPECT_GE(z.from, end);
    EXPECT_GE(z.len, bzip2::BlockDecoder::kZeroStretch);
    EXPECT_LE(z.from + z.len, bytes.size());
    if (z.from < end || z.from + z.len > bytes.size()) return covered;
    const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(z.from);
    EXPECT_TRUE(std::all_of(first, first + static_cast<std::ptrdiff_t>(z.len),
                            [](std::uint8_t b) { return b == 0; }))
        << "stretch at " << z.from;
    end = z.from + z.len;
    covered += z.len;
  }
  return covered;
}

// Decodes every block of `stream` both ways (the decoder's also into
// zeroed memory); all must accept and agree. Returns the bytes of the
// zero stretches.
std::uint64_t expect_blocks_agree(const std::string& name, const Bytes& stream, std::uint8_t level,
                                  std::size_t piece = std::size_t{1} << 18) {
  const std::vector<BlockBits> blocks = test::cut_blocks(stream);
  Bytes whole;
  std::uint64_t in_stretches = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto want = test::libbz2_block(stream, blocks[i], level);
    EXPECT_TRUE(want.has_value()) << name << " block " << i;
    if (!want) return in_stretches;
    for (const bool zeroed : {false, true}) {
      bool broken = false;
      std::vector<ZeroStretch> zeros;
      const auto got = test::own_block(stream, blocks[i], level, &broken, piece,
                                       std::size_t{64} << 20, zeroed ? &zeros : nullptr);
      EXPECT_FALSE(broken) << name << " block " << i;
      EXPECT_TRUE(got.has_value()) << name << " block " << i << " refused";
      if (!got) return in_stretches;
      EXPECT_TRUE(*got == *want) << name << " block " << i << (zeroed ? ", zeroed" : "");
      if (zeroed) {
        in_stretches += check_stretches(*got, zeros);
      } else {
        whole.insert(whole.end(), got->begin(), got->end());
      }
    }
  }
  EXPECT_EQ(whole, test::bunzip2(stream)) << name;
  return in_stretches;
}

Bytes repeated(std::size_t n, std::uint8_t b, const Bytes& tail = {}) {
  Bytes out(n, b);
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

TEST(BlockDecoder, AgreesWithLibbz2OnEveryBlockOfWrittenStreams) {
  Bytes all_values(256);
  std::iota(all_values.begin(), all_values.end(), 0);
  Bytes fours;
  for (int v = 0; v < 256; ++v) fours.insert(fours.end(), 4, static_cast<std::uint8_t>(v));
  Bytes runs;  // every run length from 1 to 300, each of its own byte
  for (std::size_t len = 1; len <= 300; ++len)
    runs.insert(runs.end(), len, static_cast<std::uint8_t>(len * 37));
  std::string text;
  while (text.size() < 400000) text += "the quick brown fox " + std::to_string(text.size()) + "\n";

  const struct {
    const char* name;
    Bytes data;
    int level;
  } cases[] = {
      {"one byte", {0x41}, 9},
      {"run of 3", repeated(3, 'a'), 9},
      {"run of 4", repeated(4, 'a'), 9},
      {"run of 5", repeated(5, 'a'), 9},
      {"run of 255", repeated(255, 'a'), 9},
      {"run of 256", repeated(256, 'a'), 9},
      {"run of 259", repeated(259, 'a'), 9},
      {"run of 260", repeated(260, 'a'), 9},
      {"ends after four equal", test::to_bytes("xyzzzz"), 9},
      {"four equal then the same byte after the count", repeated(4, 'q', {'q'}), 9},
      {"every byte value", all_values, 9},
      {"every byte value four times", fours, 9},
      {"runs of 1..300", runs, 9},
      {"text", test::to_bytes(text), 9},
      // A block whose bytes repeat makes a transform vector of several
      // cycles, walked round the first one again and again.
      {"period 2", test::periodic(2000, "ab"), 9},
      {"period 7", test::periodic(70000, "abcdefa"), 9},
      {"random, three blocks", test::random_bytes(2000000, 11), 9},
      {"random at block size 1", test::random_bytes(250000, 12), 1},
      {"zeros, full blocks", Bytes(std::size_t{6} << 20, 0), 9},
      {"zeros with a tail", repeated(std::size_t{1} << 20, 0, test::random_bytes(5000, 13)), 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = test::bzip2(c.data, c.level);
    ASSERT_FALSE(test::cut_blocks(stream).empty());
    expect_blocks_agree(c.name, stream, static_cast<std::uint8_t>('0' + c.level));
  }
}

// Into zeroed memory, long runs of zeros become stretches that cover all
// but their first kStoredZeros bytes (and what precedes the first whole
// run of four zeros and a count), however the output is cut into pieces;
// other bytes and runs too short are left out.
TEST(BlockDecoder, LongRunsOfZerosAreListedAsStretches) {
  constexpr std::uint64_t kStored = bzip2::BlockDecoder::kStoredZeros;
  Bytes data = test::random_bytes(3000, 21);
  const std::size_t first = data.size();
  data.resize(first + 500000, 0);
  const Bytes mid = test::random_bytes(100, 22);
  data.insert(data.end(), mid.begin(), mid.end());
  const std::size_t second = data.size();
  data.resize(second + 200000, 0);
  data.insert(data.end(), 40000, 0x00);  // still the same run
  data.push_back('x');
  data.insert(data.end(), kStored + 4000, 0x00);  // too short past what is stored
  data.push_back('y');
  const Bytes stream = test::bzip2(data, 9);
  for (std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 18}) {
    SCOPED_TRACE(piece);
    const std::vector<BlockBits> blocks = test::cut_blocks(stream);
    ASSERT_EQ(blocks.size(), 1u);
    bool broken = false;
    std::vector<ZeroStretch> zeros;
    const auto got =
        test::own_block(stream, blocks[0], '9', &broken, piece, std::size_t{64} << 20, &zeros);
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == data);
    check_stretches(*got, zeros);
    ASSERT_EQ(zeros.size(), 2u);
    EXPECT_LE(zeros[0].from, first + kStored);
    EXPECT_EQ(zeros[0].from + zeros[0].len, first + 500000);
    EXPECT_LE(zeros[1].from, second + kStored);
    EXPECT_EQ(zeros[1].from + zeros[1].len, second + 240000);
  }
  EXPECT_GE(expect_blocks_agree("zeros", test::bzip2(Bytes(std::size_t{6} << 20, 0), 9), '9'),
            (std::uint64_t{6} << 20) - kStored);
}

TEST(BlockDecoder, OutputInOddPiecesIsTheSame) {
  Bytes data = repeated(3000, 'z', test::random_bytes(3000, 5));
  const Bytes stream = test::bzip2(data, 9);
  for (std::size_t piece : {1, 7, 259, 4096})
    expect_blocks_agree("piece " + std::to_string(piece), stream, '9', piece);
}

// Every single-bit change and every third truncation of a small block: the
// decoder refuses or gives exactly what libbz2 accepts. (libbz2 accepts the
// flip of the randomised bit of so short a block, which changes no byte;
// the decoder refuses randomised blocks.)
TEST(BlockDecoder, DamagedBlocksAreRefusedOrDecodedAsLibbz2Does) {
  Bytes data = test::to_bytes("bzip2 blocks, runs: aaaa bbbbbbbb ");
  const Bytes noise = test::random_bytes(60, 3);
  data.insert(data.end(), noise.begin(), noise.end());
  data.insert(data.end(), 300, 'c');
  const Bytes stream = test::bzip2(data, 9);
  const std::vector<BlockBits> blocks = test::cut_blocks(stream);
  ASSERT_EQ(blocks.size(), 1u);
  const BlockBits b = blocks[0];
  int tried = 0, accepted = 0, libbz2_accepted = 0;
  bool broken_unused = false;
  const auto compare = [&](const Bytes& s, BlockBits bits, const std::string& what) {
    ++tried;
    const auto want = test::libbz2_block(s, bits, '9');
    bool broken = false;
    const auto got = test::own_block(s, bits, '9', &broken);
    EXPECT_FALSE(broken) << what;
    if (want) ++libbz2_accepted;
    if (!got) return;
    ++accepted;
    ASSERT_TRUE(want.has_value()) << what << ": accepted what libbz2 rejects";
    EXPECT_TRUE(*got == *want) << what;
  };
  ASSERT_TRUE(test::own_block(stream, b, '9', &broken_unused).has_value());
  // Flips after the marker (flipping the marker only makes another cut).
  for (std::uint64_t bit = b.first_bit + bzip2::kMagicBits; bit < b.first_bit + b.bits; ++bit) {
    Bytes s = stream;
    s[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
    compare(s, b, "flip of bit " + std::to_string(bit));
  }
  for (std::uint64_t cut = 1; cut < b.bits; cut += 3)
    compare(stream, BlockBits{b.first_bit, b.bits - cut}, "cut by " + std::to_string(cut));
  // A few bits more than the block (the marker's) must not be taken either.
  compare(stream, BlockBits{b.first_bit, b.bits + 5}, "5 bits long");
  std::cout << "[ evidence ] " << tried << " damaged blocks: libbz2 accepted " << libbz2_accepted
            << ", the decoder " << accepted << "\n";
}

// A block written by hand from the bytes the inverse transform must give
// (the run-length coded bytes), with a code of near-equal lengths, and
// switches for what no encoder writes.
struct HandBlock {
  Bytes coded;   // the transform's input, run-length coded
  Bytes crc_of;  // the checksum stored is that of these bytes
  bool randomised = false;
  int groups = 2;
  bool incomplete_code = false;  // one length one longer than complete
  std::uint32_t extra_selectors = 0;
  std::int64_t orig_ptr_shift = 0;
};

Bytes write_hand_block(const HandBlock& h) {
  const Bytes& in = h.coded;
  const std::size_t n = in.size();
  std::vector<std::size_t> rot(n);
  std::iota(rot.begin(), rot.end(), 0);
  std::sort(rot.begin(), rot.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < n; ++k) {
      const std::uint8_t x = in[(a + k) % n], y = in[(b + k) % n];
      if (x != y) return x < y;
    }
    return false;
  });
  std::uint32_t orig = 0;
  Bytes last(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (rot[i] == 0) orig = static_cast<std::uint32_t>(i);
    last[i] = in[(rot[i] + n - 1) % n];
  }
  bool used[256] = {};
  for (std::uint8_t b : in) used[b] = true;
  std::vector<int> index(256, -1);
  int in_use = 0;
  for (int v = 0; v < 256; ++v)
    if (used[v]) index[v] = in_use++;
  // Move-to-front, zero runs in RUNA (0) / RUNB (1), then EOB.
  std::vector<int> list(in_use);
  std::iota(list.begin(), list.end(), 0);
  std::vector<int> syms;
  std::uint32_t zeros = 0;
  const auto flush = [&] {
    for (; zeros > 0; zeros = (zeros - 1) / 2) {
      syms.push_back((zeros & 1) ? 0 : 1);
      if (!(zeros & 1)) --zeros;
    }
  };
  for (std::uint8_t b : last) {
    const auto it = std::find(list.begin(), list.end(), index[b]);
    const int k = static_cast<int>(it - list.begin());
    if (k == 0) {
      ++zeros;
      continue;
    }
    flush();
    syms.push_back(k + 1);
    list.erase(it);
    list.insert(list.begin(), index[b]);
  }
  flush();
  const int alpha = in_use + 2;
  syms.push_back(alpha - 1);
  int bits = 0;
  while ((1 << bits) < alpha) ++bits;
  std::vector<int> len(alpha, bits);
  for (int s = 0; s < (1 << bits) - alpha; ++s) len[s] = bits - 1;
  if (h.incomplete_code) ++len[alpha - 1];
  std::vector<std::uint32_t> code(alpha);
  std::uint32_t next = 0;
  for (int l = 1; l <= 21; ++l, next <<= 1)
    for (int s = 0; s < alpha; ++s)
      if (len[s] == l) code[s] = next++;

  bzip2::BitWriter w;
  bzip2::put_header(w, '9');
  w.put(0x314159, 24);
  w.put(0x265359, 24);
  w.put(bzip2::crc_of(h.crc_of.data(), h.crc_of.size()), 32);
  w.put(h.randomised ? 1 : 0, 1);
  w.put(static_cast<std::uint32_t>(orig + h.orig_ptr_shift), 24);
  std::uint32_t used16 = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j)
      if (used[i * 16 + j]) used16 |= 0x8000u >> i;
  w.put(used16, 16);
  for (int i = 0; i < 16; ++i) {
    if (!(used16 & (0x8000u >> i))) continue;
    std::uint32_t m = 0;
    for (int j = 0; j < 16; ++j)
      if (used[i * 16 + j]) m |= 0x8000u >> j;
    w.put(m, 16);
  }
  w.put(static_cast<std::uint32_t>(h.groups), 3);
  const auto selectors = static_cast<std::uint32_t>((syms.size() + 49) / 50) + h.extra_selectors;
  w.put(selectors, 15);
  for (std::uint32_t i = 0; i < selectors; ++i) w.put(0, 1);
  for (int t = 0; t < h.groups; ++t) {
    int cur = len[0];
    w.put(static_cast<std::uint32_t>(cur), 5);
    for (int s = 0; s < alpha; ++s) {
      for (; cur < len[s]; ++cur) w.put(2, 2);
      for (; cur > len[s]; --cur) w.put(3, 2);
      w.put(0, 1);
    }
  }
  for (int s : syms) w.put(code[s], len[s]);
  bzip2::put_trailer(w, bzip2::crc_of(h.crc_of.data(), h.crc_of.size()));
  w.pad_to_byte();
  return Bytes(w.whole_bytes().begin(), w.whole_bytes().end());
}

TEST(BlockDecoder, HandWrittenBlocksShowWhatIsAcceptedAndRefused) {
  using test::to_bytes;
  enum Lib { kAccepts, kRejects, kEither };
  const Bytes aaaa = to_bytes("aaaa");
  const struct {
    const char* name;
    HandBlock block;
    bool own_accepts;
    Lib libbz2;
  } cases[] = {
      {"three bytes", {to_bytes("abc"), to_bytes("abc")}, true, kAccepts},
      {"a run of four with count 0", {Bytes{'a', 'a', 'a', 'a', 0}, aaaa}, true, kAccepts},
      {"a run of four and its count",
       {Bytes{'a', 'a', 'a', 'a', 3, 'b'}, to_bytes("aaaaaaab")},
       true,
       kAccepts},
      {"a count then the same byte starts a new run",
       {Bytes{'a', 'a', 'a', 'a', 0, 'a', 'a', 'a', 'a', 2}, to_bytes("aaaaaaaaaa")},
       true,
       kAccepts},
      // Four equal bytes end the block with no count after them: libbz2
      // reports damage, so the decoder must not give them.
      {"block ends after four equal bytes", {aaaa, aaaa}, false, kRejects},
      {"block ends after four equal bytes, after another",
       {to_bytes("baaaa"), to_bytes("baaaa")},
       false,
       kRejects},
      {"randomised", {to_bytes("abc"), to_bytes("abc"), true}, false, kEither},
      {"six tables", {to_bytes("abcabd"), to_bytes("abcabd"), false, 6}, true, kAccepts},
      {"seven tables", {to_bytes("abc"), to_bytes("abc"), false, 7}, false, kRejects},
      {"one table", {to_bytes("abc"), to_bytes("abc"), false, 1}, false, kRejects},
      {"an incomplete code", {to_bytes("abc"), to_bytes("abc"), false, 2, true}, false, kEither},
      {"a wrong checksum", {to_bytes("abc"), to_bytes("abd")}, false, kRejects},
      {"unused selectors", {to_bytes("abc"), to_bytes("abc"), false, 2, false, 40}, true, kAccepts},
      {"more selectors than libbz2 keeps",
       {to_bytes("abc"), to_bytes("abc"), false, 2, false, 18002},
       false,
       kEither},
      {"origin past the block",
       {to_bytes("abc"), to_bytes("abc"), false, 2, false, 0, 3},
       false,
       kRejects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = write_hand_block(c.block);
    const std::vector<BlockBits> blocks = test::cut_blocks(stream);
    ASSERT_EQ(blocks.size(), 1u);
    const auto want = test::libbz2_block(stream, blocks[0], '9');
    bool broken = false;
    const auto got = test::own_block(stream, blocks[0], '9', &broken, 3);
    EXPECT_FALSE(broken);
    EXPECT_EQ(got.has_value(), c.own_accepts);
    if (c.libbz2 != kEither) {
      EXPECT_EQ(want.has_value(), c.libbz2 == kAccepts);
    }
    if (got) {
      ASSERT_TRUE(want.has_value());
      EXPECT_EQ(*got, *want);
      EXPECT_EQ(*got, c.block.crc_of);
    }
  }
}

}  // namespace
}  // namespace bzdelta
