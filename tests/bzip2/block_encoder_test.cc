// The block encoder against libbz2: the same stream, byte for byte, for
// every input it takes, and a refusal for those it leaves to libbz2.
#include "bzip2/block_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bzip2/blocks.h"
#include "support/block_oracle.h"
#include "support/bzip2_helpers.h"
#include "support/generators.h"

namespace bzdelta {
namespace {

PackedBytes packed(const Bytes& data) {
  PackedBytes p;
  p.append(data);
  return p;
}

// What the encoder gives must be libbz2's stream; `taken` says whether it
// must give one at all.
void expect_as_libbz2(const std::string& name, const Bytes& data, bool taken = true) {
  const std::optional<Bytes> got = bzip2::encode_one_block(packed(data));
  ASSERT_EQ(got.has_value(), taken) << name;
  if (!got) return;
  const Bytes want = test::bzip2(data);
  ASSERT_EQ(got->size(), want.size()) << name;
  EXPECT_TRUE(*got == want) << name << ": first difference at byte "
                            << (std::mismatch(got->begin(), got->end(), want.begin()).first -
                                got->begin());
}

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  test::Rng rng{seed};
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng.next() >> 56);
  return b;
}

// Byte v about twice as often as v + 1: code lengths past 17 bits before
// libbz2 scales the frequencies down.
Bytes geometric_bytes(std::size_t n, std::uint64_t seed) {
  test::Rng rng{seed};
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(__builtin_ctzll(rng.next() | (1ull << 40)));
  return b;
}

// Mostly zeros with a few bytes here and there: the diff bytes of files
// that barely differ.
Bytes sparse_changes(std::size_t n, std::size_t changes, std::uint64_t seed) {
  test::Rng rng{seed};
  Bytes b(n, 0);
  for (std::size_t i = 0; i < changes; ++i)
    b[rng.below(n)] = static_cast<std::uint8_t>(1 + rng.below(255));
  return b;
}

TEST(BlockEncoder, WritesLibbz2sStream) {
  struct Case {
    const char* name;
    Bytes data;
  };
  std::vector<Case> cases = {
      {"one byte", bytes("a")},
      {"two bytes", bytes("ab")},
      {"text", bytes("the quick brown fox jumps over the lazy dog, then it sleeps")},
      {"all byte values",
       [] {
         Bytes b;
         for (int k = 0; k < 3; ++k)
           for (int v = 0; v < 256; ++v) b.push_back(static_cast<std::uint8_t>(v));
         b.push_back(7);
         return b;
       }()},
      // Two to five coding tables by the count of coded symbols.
      {"random 150", random_bytes(150, 1)},
      {"random 500", random_bytes(500, 2)},
      {"random 1100", random_bytes(1100, 3)},
      {"random 2300", random_bytes(2300, 4)},
      {"random 100k", random_bytes(100000, 5)},
      {"geometric 300k", geometric_bytes(300000, 6)},
      {"binary-like 600k", test::binary_like(600000, 7, 0)},
      {"sparse changes 40 MB", sparse_changes(std::size_t{40} << 20, 300, 8)},
      {"zeros 45 MB", Bytes(45000000, 0)},
      {"period 7, not whole", test::periodic(800003, "abcdefg")},
  };
  // Runs of every length around the coder's thresholds, alone (where the
  // coded run is not one unit repeated) and mixed.
  for (std::size_t len : {1, 3, 4, 5, 254, 255, 256, 259, 509, 510, 511, 765}) {
    Bytes b(len, 'x');
    if (len != 3 && len % 255 != 0) cases.push_back({"run", b});
    b.push_back('y');
    b.insert(b.end(), len, 0);
    cases.push_back({"runs", b});
  }
  for (const Case& c : cases) expect_as_libbz2(c.name + std::to_string(c.data.size()), c.data);
}

TEST(BlockEncoder, EveryShortBlockOfTwoLetters) {
  // Every string of 1 to 12 bytes over two letters: rotations that share
  // long prefixes, and suffixes of the least rotation that are prefixes of
  // others, at every place. Those that repeat one string are left alone.
  int encoded = 0;
  for (int len = 1; len <= 12; ++len)
    for (std::uint32_t bits = 0; bits < (1u << len); ++bits) {
      Bytes b(static_cast<std::size_t>(len));
      for (int i = 0; i < len; ++i) b[i] = (bits >> i) & 1 ? 'b' : 'a';
      const std::optional<Bytes> got = bzip2::encode_one_block(packed(b));
      const bool repeats = test::repeats_one_string(test::run_length_coded(b));
      ASSERT_EQ(got.has_value(), !repeats) << std::string(b.begin(), b.end());
      if (!got) continue;
      ASSERT_TRUE(*got == test::bzip2(b)) << std::string(b.begin(), b.end());
      ++encoded;
    }
  EXPECT_GT(encoded, 7500);
}

TEST(BlockEncoder, FullBlocksAsTheWriterCutsThem) {
  // Every block of a long input, cut where libbz2 cuts it, each compressed
  // alone (as the parallel writer does), including the last, partial one.
  for (const Bytes& data : {random_bytes(2000000, 9), test::binary_like(3000000, 10, 0),
                            sparse_changes(std::size_t{120} << 20, 2000, 11)}) {
    bzip2::BlockCutter cutter;
    ByteView rest(data);
    int blocks = 0;
    while (!rest.empty()) {
      Bytes block;
      bool ended = false;
      while (!ended && !rest.empty()) {
        const std::size_t k = cutter.take(rest, &ended);
        block.insert(block.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(k));
        rest = rest.subspan(k);
      }
      expect_as_libbz2("block " + std::to_string(blocks) + " of " + std::to_string(data.size()),
                       block);
      ++blocks;
    }
    EXPECT_GE(blocks, 2);
  }
}

TEST(BlockEncoder, LeavesToLibbz2WhatItDoesNotTake) {
  expect_as_libbz2("empty", {}, false);
  // One string repeated exactly: libbz2 orders the equal rotations itself.
  expect_as_libbz2("period 7, whole", test::periodic(700000, "abcdefg"), false);
  for (std::size_t len : {2, 3, 510, 255 * 1000})
    expect_as_libbz2("a run coded as one unit repeated", Bytes(len, 'z'), false);
  // More than a block.
  expect_as_libbz2("two blocks", random_bytes(1000000, 12), false);
}

}  // namespace
}  // namespace bzdelta
