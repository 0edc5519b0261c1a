// Diff then patch gives back the new file exactly, through the public header.
#include <bzdelta/bzdelta.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/generators.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::edited_with_moves;
using test::random_bytes;
using test::read_file;
using test::Rng;
using test::TempDir;
using test::to_bytes;
using test::write_file;

// Random words, each followed by a space, until `lines` newline words have been drawn; the line
// count alone ends the loop, so line lengths vary and 0 lines gives no bytes. The text ends in a
// newline and a space.
Bytes text(std::size_t lines, std::uint64_t seed) {
  // Setting the low bit keeps the state from being zero; it also makes seeds 12 and 13 give the
  // same text.
  Rng rng{seed | 1};
  static const char* const words[] = {"function", "return", "const", "value", "(", ")", "{",
                                      "}",        ";",      "if",    "else",  "x", "y", "\n"};
  std::string s;
  while (lines > 0) {
    const char* w = words[rng.below(std::size(words))];
    s += w;
    s += ' ';
    if (*w == '\n') --lines;
  }
  return to_bytes(s);
}

// Diffs the pair, applies the patch and compares with `rebuilt`. The result goes to "out", apart
// from "new", so a patch step that wrote nothing could not pass on the input's bytes. A failed
// ASSERT leaves only this function: the caller's loop goes on to its next pair.
void expect_round_trip(const TempDir& dir, const Bytes& old, const Bytes& rebuilt) {
  write_file(dir.file("old"), old);
  write_file(dir.file("new"), rebuilt);
  auto d = diff_files(dir.file("old"), dir.file("new"), dir.file("patch"));
  ASSERT_TRUE(d.ok()) << d.error().display();
  auto p = patch_files(dir.file("old"), dir.file("out"), dir.file("patch"));
  ASSERT_TRUE(p.ok()) << p.error().display();
  // Comparing inside EXPECT_TRUE keeps the bytes out of the failure message.
  EXPECT_TRUE(read_file(dir.file("out")) == rebuilt);
}

TEST(RoundTrip, GeneratedPairs) {
  Bytes random = random_bytes(200000, 11);
  Bytes source = text(5000, 12);
  Bytes zeros(100000, 0);
  struct Case {
    const char* name;
    Bytes old, rebuilt;
  } cases[] = {
      {"both empty", {}, {}},
      {"new empty", random, {}},
      {"old empty", {}, random_bytes(5000, 13)},
      {"one byte each", {7}, {9}},
      {"identical", random, random},
      {"unrelated random", random_bytes(50000, 14), random_bytes(60000, 15)},
      {"random with a few edits", random, edited_with_moves(random, 16, 10)},
      {"random with many edits", random, edited_with_moves(random, 17, 400)},
      {"text with edits", source, edited_with_moves(source, 18, 100)},
      {"zeros to zeros with islands", zeros, edited_with_moves(zeros, 19, 50)},
      {"periodic", Bytes(30000, 'a'),
       [] {
         Bytes b;
         // The index stays in 0..2, short of the literal's closing zero byte; 20000 bytes are 6666
         // whole periods and then "ab".
         for (int i = 0; i < 20000; ++i) b.push_back(static_cast<std::uint8_t>("abc"[i % 3]));
         return b;
       }()},
      {"halves swapped", to_bytes("0123456789ABCDEFGHIJ"), to_bytes("ABCDEFGHIJ0123456789")},
  };
  // One directory serves all cases, so each case writes over the files of the one before.
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_round_trip(dir, c.old, c.rebuilt);
  }
}

TEST(RoundTrip, BinariesOfThisMachine) {
  namespace fs = std::filesystem;
  // Needs Linux's /proc; this overload throws if the link can't be read.
  fs::path self = fs::read_symlink("/proc/self/exe");
  // Two builds of related code: this executable and a sibling test, and a
  // few system programs linked against the same libraries.
  std::pair<fs::path, fs::path> pairs[] = {
      {self.parent_path().parent_path() / "patch" / "patch_apply_patch_test", self},
      {"/usr/bin/cp", "/usr/bin/mv"},
      {"/usr/bin/ls", "/usr/bin/dir"},
  };
  TempDir dir;
  int ran = 0;
  for (const auto& [from, to] : pairs) {
    std::error_code ec;
    // With `ec` a path that can't be examined counts as not a regular file, so the pair is skipped
    // instead of throwing.
    if (!fs::is_regular_file(from, ec) || !fs::is_regular_file(to, ec)) continue;
    SCOPED_TRACE(from.string() + " -> " + to.string());
    // Instrumented builds make executables ten times larger and diffs
    // far slower; a sample of their first bytes keeps the test quick.
    auto head = [](const fs::path& p) {
      Bytes b = read_file(p);
#ifdef BZDELTA_SANITIZED
      // 262144 bytes at most; the min stops resize from padding a shorter file with zeros.
      b.resize(std::min<std::size_t>(b.size(), std::size_t{256} << 10));
#endif
      return b;
    };
    expect_round_trip(dir, head(from), head(to));
    ++ran;
  }
  // Skipped pairs are fine, but a run that skipped all of them would have tested nothing.
  EXPECT_GE(ran, 1);
}

}  // namespace
}  // namespace bzdelta
