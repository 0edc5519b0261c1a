// The fast pipeline against the literal one: the same patch stream, byte for
// byte, on random, repetitive and edited inputs; and diff bytes reach the
// sink in bounded writes.
#include "diff/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/byte_stream.h"
#include "diff/scan/scan_driver.h"
#include "support/generators.h"
#include "support/patch_stream.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::edited_scattered;
using test::periodic;

Bytes text(std::size_t n, std::uint64_t seed) {
  static const char* words[] = {"the ",      "patch ", "of ",     "a ",     "file ", "\n",
                                "function ", "();\n",  "return ", "value ", "{\n",   "}\n"};
  const Bytes r = test::random_bytes(n, seed);
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += words[r[i % r.size()] % 12];
  s.resize(n);
  return test::to_bytes(s);
}

TEST(FastPipeline, SameStreamAsTheLiteralPipeline) {
  const Bytes rnd = test::random_bytes(60000, 11);
  const Bytes zeros(40000, 0);
  Bytes zeros_insert = zeros;
  zeros_insert.insert(zeros_insert.begin() + 20000, 1);
  struct Case {
    std::string what;
    Bytes old, neu;
  } cases[] = {
      {"empty both", {}, {}},
      {"empty old", {}, rnd},
      {"empty new", rnd, {}},
      {"identical", rnd, rnd},
      {"random with edits", rnd, edited_scattered(rnd, 3, 40)},
      {"unrelated", rnd, test::random_bytes(30000, 12)},
      {"zeros with one byte inserted", zeros, zeros_insert},
      {"zeros against ones", zeros, Bytes(30000, 1)},
      {"period 7 with edits", periodic(50000, "abcdefg"),
       edited_scattered(periodic(50000, "abcdefg"), 4, 20)},
      {"two letters", periodic(30000, "ab"), edited_scattered(periodic(30000, "ab"), 5, 10)},
      {"text with edits", text(80000, 6), edited_scattered(text(80000, 6), 7, 60)},
      {"blocks moved", rnd,
       [&] {
         Bytes b(rnd.begin() + 30000, rnd.end());
         b.insert(b.end(), rnd.begin(), rnd.begin() + 30000);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    test::CaptureSink literal, fast;
    ASSERT_TRUE(write_patch_stream(c.old, c.neu, literal, nullptr, DiffPipeline::kLiteral).ok());
    ASSERT_TRUE(write_patch_stream(c.old, c.neu, fast, nullptr, DiffPipeline::kFast).ok());
    EXPECT_TRUE(literal.bytes == fast.bytes) << c.what;
  }
}

// Old files large enough to be scanned first without sorting: pairs that
// barely differ are answered that way, the others give up and sort; the
// stream is the literal pipeline's either way.
TEST(FastPipeline, SameStreamWhenTheSortIsSpared) {
  // Random data ending in a zero byte is answered whole; runs of zeros that
  // are long for the file, or text of a dozen words, give up.
  Bytes rnd = test::random_bytes(kSortFreeScanMinOld + 3000, 23);
  rnd.back() = 0;
  Bytes binary = test::binary_like(kSortFreeScanMinOld + 1000, 21, 0);
  binary.insert(binary.end(), 64, 0);
  // Ending in a byte halfway up: tails that start with it are answered by
  // following the bisection past old's last byte.
  Bytes rnd_mid = test::random_bytes(kSortFreeScanMinOld + 3000, 26);
  rnd_mid.back() = 0x80;
  const Bytes prose = text(kSortFreeScanMinOld + 5000, 8);
  struct Case {
    std::string what;
    Bytes old, neu;
  } cases[] = {
      {"random with edits", rnd, edited_scattered(rnd, 24, 40)},
      {"random ending in 0x80, with edits", rnd_mid, edited_scattered(rnd_mid, 25, 400)},
      {"binary with edits", binary, test::edited_with_moves(binary, 22, 40)},
      {"text with edits", prose, edited_scattered(prose, 9, 30)},
      {"unrelated", binary, test::random_bytes(300000, 13)},
  };
  for (const auto& c : cases) {
    test::CaptureSink literal, fast;
    ASSERT_TRUE(write_patch_stream(c.old, c.neu, literal, nullptr, DiffPipeline::kLiteral).ok());
    ASSERT_TRUE(write_patch_stream(c.old, c.neu, fast, nullptr, DiffPipeline::kFast).ok());
    EXPECT_TRUE(literal.bytes == fast.bytes) << c.what;
  }
}

TEST(FastPipeline, DiffBytesReachTheSinkInBoundedWrites) {
  // Identical files: one entry whose diff bytes cover the whole file.
  const Bytes data = test::random_bytes(3 * kDiffChunk + 5, 21);
  test::CaptureSink fast;
  ASSERT_TRUE(write_patch_stream(data, data, fast, nullptr, DiffPipeline::kFast).ok());
  EXPECT_EQ(fast.bytes.size(), 24 + data.size());
  EXPECT_LE(fast.largest, kDiffChunk);
}

}  // namespace
}  // namespace bzdelta
