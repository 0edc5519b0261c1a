// The fast pipeline against the literal one: the same patch stream, byte for
// byte, on random, repetitive and edited inputs; and diff bytes reach the
// sink in bounded writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "common/byte_stream.h"
#include "diff/pipeline.h"
#include "diff/scan/scan_driver.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

class RecordingSink : public ByteSink {
 public:
  IoResult<void> write(ByteView bytes) override {
    out.insert(out.end(), bytes.begin(), bytes.end());
    largest = std::max(largest, bytes.size());
    return {};
  }
  Bytes out;
  std::size_t largest = 0;
};

Bytes periodic(std::size_t n, const std::string& unit) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(unit[i % unit.size()]);
  return out;
}

// Scattered edits: replacements, inserts and deletes at pseudo-random places.
Bytes edit(Bytes b, std::uint64_t seed, int edits) {
  const Bytes r = testing::random_bytes(static_cast<std::size_t>(edits) * 16, seed);
  for (int e = 0; e < edits && !b.empty(); ++e) {
    const std::size_t at = (r[16 * e] | r[16 * e + 1] << 8 | r[16 * e + 2] << 16) % b.size();
    const std::size_t len = 1 + r[16 * e + 3] % 12;
    switch (r[16 * e + 4] % 3) {
      case 0:
        for (std::size_t i = at; i < std::min(b.size(), at + len); ++i) b[i] ^= r[16 * e + 5];
        break;
      case 1:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), r.begin() + 16 * e + 5,
                 r.begin() + 16 * e + 5 + std::min<std::size_t>(len, 11));
        break;
      default:
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + len)));
    }
  }
  return b;
}

Bytes text(std::size_t n, std::uint64_t seed) {
  static const char* words[] = {"the ", "patch ", "of ", "a ", "file ", "\n", "function ", "();\n",
                                "return ", "value ", "{\n", "}\n"};
  const Bytes r = testing::random_bytes(n, seed);
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += words[r[i % r.size()] % 12];
  s.resize(n);
  return testing::to_bytes(s);
}

TEST(FastPipeline, SameStreamAsTheLiteralPipeline) {
  const Bytes rnd = testing::random_bytes(60000, 11);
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
      {"random with edits", rnd, edit(rnd, 3, 40)},
      {"unrelated", rnd, testing::random_bytes(30000, 12)},
      {"zeros with one byte inserted", zeros, zeros_insert},
      {"zeros against ones", zeros, Bytes(30000, 1)},
      {"period 7 with edits", periodic(50000, "abcdefg"), edit(periodic(50000, "abcdefg"), 4, 20)},
      {"two letters", periodic(30000, "ab"), edit(periodic(30000, "ab"), 5, 10)},
      {"text with edits", text(80000, 6), edit(text(80000, 6), 7, 60)},
      {"blocks moved", rnd, [&] {
         Bytes b(rnd.begin() + 30000, rnd.end());
         b.insert(b.end(), rnd.begin(), rnd.begin() + 30000);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    RecordingSink literal, fast;
    ASSERT_TRUE(write_patch_stream(c.old, c.neu, literal, nullptr, DiffPipeline::kLiteral).ok());
    ASSERT_TRUE(write_patch_stream(c.old, c.neu, fast, nullptr, DiffPipeline::kFast).ok());
    EXPECT_TRUE(literal.out == fast.out) << c.what;
  }
}

TEST(FastPipeline, DiffBytesReachTheSinkInBoundedWrites) {
  // Identical files: one entry whose diff bytes cover the whole file.
  const Bytes data = testing::random_bytes(3 * kDiffChunk + 5, 21);
  RecordingSink fast;
  ASSERT_TRUE(write_patch_stream(data, data, fast, nullptr, DiffPipeline::kFast).ok());
  EXPECT_EQ(fast.out.size(), 24 + data.size());
  EXPECT_LE(fast.largest, kDiffChunk);
}

}  // namespace
}  // namespace bzdelta
