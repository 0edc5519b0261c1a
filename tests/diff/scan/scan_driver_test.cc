/*
 * Checks how an old and a new file become a patch stream, from the pieces up to whole streams.
 * Match lengths and the bisection's answers over sorted suffixes come first, since those answers
 * also explain the seeks in the expected streams. Streams are then captured in memory and compared
 * byte for byte, parsed into entries, or applied to the old file to rebuild the new one. The last
 * test makes the sink fail at each write in turn and checks that nothing is written afterwards.
 */
#include "diff/scan/scan_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "diff/pipeline.h"
#include "diff/reference/bisection.h"
#include "diff/reference/doubling_sort.h"
#include "support/patch_stream.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::CaptureSink;
using test::StreamEntry;
using test::to_bytes;

// Two digits make a byte, high one first: "F4" gives 15 * 16 + 4 = 244. Spaces and commas only
// group the text and may fall anywhere; any other character that is not a hex digit makes
// std::stoi throw.
Bytes hex(const std::string& text) {
  Bytes out;
  unsigned v = 0;
  int n = 0;
  for (char ch : text) {
    if (ch == ' ' || ch == ',') continue;
    v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, ch), nullptr, 16));
    if (++n == 2) {
      out.push_back(static_cast<std::uint8_t>(v));
      v = 0;
      n = 0;
    }
  }
  return out;
}

// A failed write is reported without ending the test, and the bytes captured so far are returned.
// The error is read only in that case, because gtest evaluates the streamed message only on
// failure.
Bytes patch_stream(const Bytes& old, const Bytes& neu) {
  CaptureSink sink;
  auto r = write_patch_stream(old, neu, sink);
  EXPECT_TRUE(r.ok()) << r.error().display();
  return sink.bytes;
}

TEST(MatchLength, StopsAtFirstDifferenceOrShorterEnd) {
  EXPECT_EQ(match_length(to_bytes("abcd"), to_bytes("abXd")), 2u);
  EXPECT_EQ(match_length(to_bytes("abc"), to_bytes("abcdef")), 3u);
  EXPECT_EQ(match_length(to_bytes(""), to_bytes("a")), 0u);
  EXPECT_EQ(match_length(to_bytes("x"), to_bytes("y")), 0u);
}

// The answers pin down ties as well as lengths. "!" sorts between " world" at 5 and "d" at 10,
// shares no byte with either, and the expected position is the greater neighbour, 10. The run of
// 20 shares 20 bytes at position 0, yet the expected answer is 19 with length 1.
TEST(FindMatch, BisectionResults) {
  struct Case {
    const char* name;
    std::string old, tail;
    Match expected;
  } cases[] = {
      {"empty old", "", "abc", {0, 0}},
      {"byte absent", "hello world", "!", {10, 0}},
      {"word", "hello world", " world!", {5, 6}},
      // Equal prefixes steer toward shorter suffixes: not the longest match.
      {"run of one byte", std::string(20, 'a'), std::string(25, 'a'), {19, 1}},
      {"whole old", "abcdefgh", "abcdefgh", {0, 8}},
  };
  for (const Case& c : cases) {
    Bytes old = to_bytes(c.old);
    std::vector<std::int64_t> sa(old.size() + 1), g(old.size() + 1);
    sort_suffixes(old, sa, g);
    EXPECT_EQ(find_match(sa, old, to_bytes(c.tail)), c.expected) << c.name;
  }
}

// Each entry is three 8-byte little-endian numbers (diff length, extra length, old seek), then the
// diff bytes, then the extra bytes. A negative seek keeps its magnitude and sets the top bit, so
// 0400000000000080 is -4. Diff bytes are new minus old modulo 256: 'X' - 'd' is 0x58 - 0x64,
// stored as F4. An empty new file gives an empty stream.
TEST(WritePatchStream, WorkedExamplesByteForByte) {
  struct Case {
    const char* name;
    Bytes old, neu, stream;
  } cases[] = {
      {"hello world", to_bytes("hello world"), to_bytes("hello, world!"),
       hex("0500000000000000,0800000000000000,0500000000000000, 0000000000, "
           "2C20776F726C6421")},
      {"one byte replaced", to_bytes("abcdefgh"), to_bytes("abcXefgh"),
       hex("0800000000000000,0000000000000000,0400000000000080, 000000F400000000")},
      {"halves swapped", to_bytes("0123456789ABCDEFGHIJ"), to_bytes("ABCDEFGHIJ0123456789"),
       hex("0000000000000000,0000000000000000,0A00000000000000,"
           "0A00000000000000,0000000000000000,1400000000000080, 00000000000000000000,"
           "0A00000000000000,0000000000000000,0A00000000000080, 00000000000000000000")},
      {"empty old",
       {},
       to_bytes("abc"),
       hex("0000000000000000,0300000000000000,0000000000000000, 616263")},
      {"empty new", to_bytes("anything"), {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(patch_stream(c.old, c.neu), c.stream) << c.name;
}

StreamEntry entry(std::uint64_t diff_len, Bytes extra, std::int64_t old_seek, Bytes diff = {}) {
  // Leaving out the diff means an exact copy, whose differences are all zero.
  if (diff.empty()) diff.assign(diff_len, 0);
  // The length is taken before extra is moved from, as its size cannot be relied on afterwards.
  const std::uint64_t extra_len = extra.size();
  return {diff_len, extra_len, old_seek, std::move(diff), std::move(extra)};
}

// The seek counts from the old position after the diff bytes, and the last one is not zeroed. In
// the identical run the diff ends at 20 and the seek of -1 leads to 19, the position the bisection
// gives for a run. An entry may also carry no bytes at all: swapped halves start with one that
// only moves the old position to 10.
TEST(WritePatchStream, EntryListsOfEdgeCases) {
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    Bytes old, neu;
    std::vector<StreamEntry> entries;
  } cases[] = {
      {"empty old", {}, to_bytes("xyz"), {entry(0, to_bytes("xyz"), 0)}},
      {"identical", to_bytes("hello world"), to_bytes("hello world"), {entry(11, {}, -11)}},
      {"identical run", Bytes(20, 0x61), Bytes(20, 0x61), {entry(20, {}, -1)}},
      {"second copy too short",
       to_bytes("abc"),
       to_bytes("abcabc"),
       {entry(3, to_bytes("abc"), -1)}},
      {"nothing in common", to_bytes("abc"), to_bytes("xyz"), {entry(0, to_bytes("xyz"), 2)}},
      {"longer run", Bytes(20, 0x61), Bytes(25, 0x61), {entry(20, Bytes(5, 0x61), -1)}},
      {"digits inserted",
       to_bytes(letters),
       to_bytes("abcdefghijklm0123456789nopqrstuvwxyz"),
       {entry(13, to_bytes("0123456789"), 0), entry(13, {}, -13)}},
      {"digits prepended",
       to_bytes(letters),
       to_bytes("0123" + letters),
       {entry(0, to_bytes("0123"), 0), entry(26, {}, -26)}},
      {"halves swapped",
       to_bytes("0123456789ABCDEFGHIJ"),
       to_bytes("ABCDEFGHIJ0123456789"),
       {entry(0, {}, 10), entry(10, {}, -20), entry(10, {}, -10)}},
      {"one byte replaced",
       to_bytes("abcdefgh"),
       to_bytes("abcXefgh"),
       {entry(8, {}, -4, hex("000000F400000000"))}},
      {"empty new", to_bytes("abc"), {}, {}},
      {"both empty", {}, {}, {}},
  };
  for (const Case& c : cases) {
    auto parsed = test::parse_patch_stream_for_test(patch_stream(c.old, c.neu));
    ASSERT_TRUE(parsed.has_value()) << c.name;
    EXPECT_EQ(*parsed, c.entries) << c.name;
  }
}

// Old/new pairs of many shapes, built from a seeded base.
std::vector<std::pair<std::string, std::pair<Bytes, Bytes>>> round_trip_pairs() {
  std::vector<std::pair<std::string, std::pair<Bytes, Bytes>>> pairs;
  auto add = [&](std::string name, Bytes old, Bytes neu) {
    pairs.push_back({std::move(name), {std::move(old), std::move(neu)}});
  };
  // The sizes grow with the square of the seed: 500, 2000, 4500 and 8000 bytes.
  for (std::uint64_t seed = 1; seed <= 4; ++seed) {
    const std::size_t size = 500 * seed * seed;
    Bytes base = test::random_bytes(size, seed);
    Bytes noise = test::random_bytes(size, seed + 100);
    const std::string s = " seed " + std::to_string(seed);

    Bytes edited = base;
    // Setting the low bit keeps the mask from being zero, so every chosen byte really changes.
    for (std::size_t i = 0; i < size; i += 37 + seed) edited[i] ^= noise[i] | 1;
    add("scattered edits" + s, base, edited);

    Bytes inserted = base;
    inserted.insert(inserted.begin() + size / 3, noise.begin(), noise.begin() + 50);
    add("insertion" + s, base, inserted);

    Bytes deleted = base;
    deleted.erase(deleted.begin() + size / 4, deleted.begin() + size / 2);
    add("deletion" + s, base, deleted);

    Bytes swapped(base.begin() + size / 2, base.end());
    swapped.insert(swapped.end(), base.begin(), base.begin() + size / 2);
    add("swapped halves" + s, base, swapped);

    add("unrelated" + s, base, noise);
    add("empty old" + s, {}, base);
    add("empty new" + s, base, {});

    // Low-entropy data: long runs and short periods.
    Bytes text(size);
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<std::uint8_t>("abcab"[i % 5]);
    Bytes text_edited = text;
    text_edited.insert(text_edited.begin() + size / 2, 7, 0x61);
    // 'z' does not occur in the period, so this breaks it; the position lies before the inserted
    // run and is not shifted by it.
    text_edited[size / 5] = 0x7A;
    add("periodic" + s, text, text_edited);
    // The new run is 13 bytes longer than the old one, so no single copy can cover it.
    add("runs" + s, Bytes(size, 0x00), Bytes(size + 13, 0x00));
  }
  add("one byte each", {0x41}, {0x42});
  add("one byte same", {0x41}, {0x41});
  add("one byte old", {0x00}, to_bytes("some new data"));
  add("one byte new", to_bytes("some old data"), {0x73});
  add("both empty", {}, {});
  return pairs;
}

TEST(WritePatchStream, RoundTripRebuildsTheNewFile) {
  for (const auto& [name, files] : round_trip_pairs()) {
    const auto& [old, neu] = files;
    Bytes stream = patch_stream(old, neu);
    auto entries = test::parse_patch_stream_for_test(stream);
    ASSERT_TRUE(entries.has_value()) << name;
    // Diff and extra lengths together must account for each new byte exactly once, whatever the
    // split between them.
    std::uint64_t total = 0;
    for (const StreamEntry& e : *entries) total += e.diff_len + e.extra_len;
    EXPECT_EQ(total, neu.size()) << name;
    auto rebuilt = test::apply_patch_stream_for_test(old, stream);
    ASSERT_TRUE(rebuilt.has_value()) << name << ": stream leaves the old file";
    EXPECT_EQ(*rebuilt, neu) << name;
  }
}

TEST(WritePatchStream, StopsAtTheFirstSinkFailure) {
  // Two entries: control, extra / control, diff -> four non-empty writes.
  const Bytes old = to_bytes("abcdefghijklmnopqrstuvwxyz");
  // The first entry has no diff and the second no extra, so the writes are 24, 4, 24 and 26 bytes
  // long.
  const Bytes neu = to_bytes("0123abcdefghijklmnopqrstuvwxyz");
  CaptureSink whole;
  ASSERT_TRUE(write_patch_stream(old, neu, whole).ok());
  ASSERT_EQ(whole.writes, 4u);
  for (std::size_t fail_at = 0; fail_at < 4; ++fail_at) {
    CaptureSink sink;
    sink.fail_at = fail_at;
    auto r = write_patch_stream(old, neu, sink);
    ASSERT_FALSE(r.ok()) << fail_at;
    EXPECT_EQ(r.error(), IoError::os(ENOSPC)) << fail_at;
    // The failing write is counted too, so one more than fail_at means that it was the last one
    // tried.
    EXPECT_EQ(sink.writes, fail_at + 1) << "wrote after a failure";
    // What did reach the sink must be a prefix of the undisturbed stream.
    EXPECT_EQ(sink.bytes, Bytes(whole.bytes.begin(), whole.bytes.begin() + sink.bytes.size()));
  }
}

}  // namespace
}  // namespace bzdelta
