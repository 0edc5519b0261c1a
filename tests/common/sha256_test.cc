/*
 * Checks SHA-256 against published digests, then uses the portable engine as the yardstick for the
 * default one and for input fed in pieces. Digests are compared as lowercase hex, so a failure
 * prints readable text. The remaining tests tie the run-time CPU check to the kernel's flag list
 * and show that one hashing object can be used again after it has finished.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/test_support.h"

namespace bzdelta {
namespace {

// Needs three bytes of buffer per digest byte: two hex digits and the terminating NUL. The zero
// padding in the format keeps a byte such as 0x0a as "0a", so the text is always twice as long as
// the digest.
std::string hex(const Sha256Digest& d) {
  std::string out;
  char buf[3];
  for (std::uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

Bytes repeated(const std::string& unit, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Both entries are run over the published vectors, so the portable rounds are tested even on a
// machine where the best engine is a different one.
constexpr Sha256::Engine kEngines[] = {Sha256::Engine::kBest, Sha256::Engine::kPortable};

// The examples published with FIPS 180-4 and the NIST test vectors.
TEST(Sha256, PublishedVectorsWithEveryEngine) {
  const struct {
    const char* what;
    Bytes input;
    const char* digest;
  } cases[] = {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", test::to_bytes("abc"),
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks of padding",
       test::to_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"896 bits",
       test::to_bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklm"
                      "nopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
       "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
      {"a million a", repeated("a", 1000000),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"one byte 0xbd", Bytes{0xbd},
       "68325720aabd7c82f30f554b313d0570c95accbb7dc4b5aae11204c08ffe732b"},
      {"four bytes", Bytes{0xc9, 0x8c, 0x8e, 0x55},
       "7abc22c0ae5af26ce93dbb94433a0e0b2e119d014f8e7f65bd56c61ccccd9504"},
  };
  for (Sha256::Engine engine : kEngines) {
    for (const auto& c : cases) {
      EXPECT_EQ(hex(sha256(c.input, engine)), c.digest)
          << c.what << (engine == Sha256::Engine::kPortable ? " (portable)" : " (best)");
    }
  }
}

// Every length around the block and padding boundaries, and some long
// ones, fed whole and in uneven pieces: the engines agree with each other.
TEST(Sha256, EnginesAgreeOnEveryLengthAndSplit) {
  // The buffer is as long as the largest length below, so each input is a prefix of the same data
  // and no view runs past the end.
  const Bytes data = test::random_bytes(70000, 11);
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (std::size_t n : {1000u, 4095u, 4096u, 4097u, 65535u, 65536u, 70000u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    const ByteView input(data.data(), n);
    const Sha256Digest portable = sha256(input, Sha256::Engine::kPortable);
    EXPECT_EQ(hex(sha256(input)), hex(portable)) << "length " << n;
    for (std::size_t piece : {1u, 7u, 63u, 64u, 65u, 1000u}) {
      Sha256 hash;
      // At length 0 the loop body does not run, so finish() is also tested with no update() before
      // it. The last piece is cut to what is left: 100 bytes in pieces of 63 go in as 63 and 37.
      for (std::size_t at = 0; at < n; at += piece) {
        hash.update(input.subspan(at, std::min(piece, n - at)));
      }
      ASSERT_EQ(hex(hash.finish()), hex(portable)) << "length " << n << ", pieces of " << piece;
    }
  }
}

// The run-time check agrees with what the kernel says of the CPU, so the
// accelerated rounds are the ones measured and tested where they exist.
TEST(Sha256, AcceleratedExactlyWhereTheCpuHasTheExtensions) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  bool listed = false, has_sha = false;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    listed = true;
    // The added space lets sha_ni match as a whole word even when it is the last flag on the line.
    has_sha = (line + " ").find(" sha_ni ") != std::string::npos &&
              line.find(" sse4_1") != std::string::npos && line.find(" ssse3") != std::string::npos;
    // The first flags line decides; those of further processors are not read.
    break;
  }
  if (!listed) GTEST_SKIP() << "no x86 CPU flags in /proc/cpuinfo";
  EXPECT_EQ(Sha256::accelerated(), has_sha);
}

TEST(Sha256, FinishStartsAgain) {
  Sha256 hash;
  hash.update(test::to_bytes("abc"));
  const Sha256Digest first = hash.finish();
  hash.update(test::to_bytes("abc"));
  EXPECT_EQ(hash.finish(), first);
  // The finish() just above has already reset the state, so a second one with nothing fed in
  // between must give the digest of empty input.
  EXPECT_EQ(hash.finish(), sha256({}));
}

}  // namespace
}  // namespace bzdelta
