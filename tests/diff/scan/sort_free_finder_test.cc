// The sort-free scan's finder against the reference bisection: every
// answer it gives must be the bisection's, at every cursor. Exhaustive
// small files reach the holes (old's last bytes as a prefix of the tail)
// and the searches that share fewer than two bytes; larger edited files the
// shifted groups, ties and long matches. On pairs that barely differ it must
// also answer nearly every search, or it would never spare the sort.
#include "diff/scan/sort_free_finder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diff/reference/bisection.h"
#include "diff/suffix_array/induced_sort.h"
#include "support/generators.h"

namespace bzdelta {
namespace {

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

using Subgroups = SortFreeMatchFinder::Subgroups;

// Checks every cursor, with the index's groups by two bytes and by three;
// returns how many searches the finder answered with the groups by two
// bytes (by three it must answer at least as many).
std::size_t check_all_cursors(const Bytes& old, const Bytes& neu, const std::string& what) {
  std::vector<std::int64_t> sa(old.size() + 1);
  EXPECT_TRUE(build_suffix_array<std::int64_t>(old, sa).ok());
  std::size_t answered[2] = {0, 0};
  for (const Subgroups subgroups : {Subgroups::kNo, Subgroups::kYes}) {
    const bool three = subgroups == Subgroups::kYes;
    SortFreeMatchFinder finder(old, neu, kNoLimit, ThreadPool::shared(), subgroups);
    for (std::size_t c = 0; c < neu.size(); ++c) {
      const Match got = finder.find(c);
      if (finder.gave_up()) continue;
      ++answered[three];
      const Match expected = find_match(sa, old, ByteView(neu).subspan(c));
      EXPECT_EQ(got, expected) << what << (three ? " (subgroups)" : "") << " at cursor " << c
                               << ": got (" << got.pos << ", " << got.len << "), expected ("
                               << expected.pos << ", " << expected.len << ")";
      if (got != expected) break;
    }
  }
  EXPECT_GE(answered[1], answered[0]) << what;
  return answered[0];
}

Bytes from_digits(std::uint64_t v, std::size_t len, std::uint64_t base) {
  Bytes b(len);
  for (auto& x : b) {
    x = static_cast<std::uint8_t>(v % base);
    v /= base;
  }
  return b;
}

// Every old file of `old_lengths` and new file of 1 .. `max_new` bytes over
// `base` byte values.
void check_all_small_files(std::uint64_t base, std::size_t min_old, std::size_t max_old,
                           std::size_t max_new, std::size_t* answered, std::size_t* searches) {
  for (std::size_t ol = min_old; ol <= max_old; ++ol) {
    std::uint64_t olds = 1;
    for (std::size_t i = 0; i < ol; ++i) olds *= base;
    for (std::uint64_t o = 0; o < olds; ++o) {
      const Bytes old = from_digits(o, ol, base);
      for (std::size_t nl = 1; nl <= max_new; ++nl) {
        std::uint64_t news = 1;
        for (std::size_t i = 0; i < nl; ++i) news *= base;
        for (std::uint64_t v = 0; v < news; ++v) {
          *answered += check_all_cursors(old, from_digits(v, nl, base), "small");
          *searches += nl;
          if (testing::Test::HasFailure()) return;
        }
      }
    }
  }
}

TEST(SortFreeMatchFinderTest, AllSmallFiles) {
  std::size_t answered = 0, searches = 0;
  check_all_small_files(3, 2, 4, 4, &answered, &searches);
  check_all_small_files(2, 5, 7, 6, &answered, &searches);
  // Holes that the counts cannot prove out of reach are given up; the rest
  // is answered.
  EXPECT_GT(answered, searches / 2);
}

Bytes text_like(std::size_t n, std::uint64_t seed) {
  static const char* words[] = {"the ", "match ", "of ", "a ", "file\n", "  return x;\n",
                                "\n",   "int ",   "0",   "\t", "patch ", "{\n"};
  test::Rng rng{seed};
  std::string s;
  while (s.size() < n) s += words[rng.below(sizeof(words) / sizeof(words[0]))];
  s.resize(n);
  s.back() = '\n';
  return Bytes(s.begin(), s.end());
}

TEST(SortFreeMatchFinderTest, EditedCopiesAgreeAndAreMostlyAnswered) {
  struct Case {
    std::string what;
    Bytes old;
    int edits;
    double answered_at_least;  // of all cursors
  };
  std::vector<Case> cases;
  // A final run of a byte above most others leaves its holes' ranks too
  // high to bound for many tails: those are given up.
  for (auto [fill, share] : {std::pair{0x00, 0.9}, {0x90, 0.3}, {0xff, 0.3}}) {
    Bytes old = test::binary_like(20000, 7 + fill, static_cast<std::uint8_t>(fill));
    for (int i = 0; i < 40; ++i)
      old.push_back(static_cast<std::uint8_t>(fill));  // a long final run
    cases.push_back({"binary, fill " + std::to_string(fill), old, 15, share});
  }
  cases.push_back({"text", text_like(20000, 3), 20, 0.9});
  cases.push_back({"short period", test::periodic(3000, "abcab"), 5, 0.0});
  cases.push_back({"zeros", Bytes(3000, 0), 3, 0.0});
  for (const auto& c : cases) {
    for (std::uint64_t seed : {1, 2}) {
      const Bytes neu = test::edited_with_moves(c.old, seed, c.edits);
      const std::size_t answered = check_all_cursors(c.old, neu, c.what);
      ASSERT_FALSE(HasFailure());
      EXPECT_GE(static_cast<double>(answered), c.answered_at_least * neu.size()) << c.what;
    }
    // A file against itself with its own tail as a prefix of every later
    // tail, and against unrelated data.
    check_all_cursors(c.old, c.old, c.what + " against itself");
    check_all_cursors(c.old, test::binary_like(3000, 99, 1), c.what + " against other data");
    ASSERT_FALSE(HasFailure());
  }
}

TEST(SortFreeMatchFinderTest, TailsStartingWithOldsLastByteOfRandomDataAreAnswered) {
  // Old's last byte c, a one-byte hole for every tail that starts with c,
  // ranks just below the suffixes starting with c: no count bounds it far
  // enough below such a tail. Following the bisection shows it is not
  // tested nearly always, and those searches are answered like the rest.
  test::Rng rng{11};
  Bytes old(1 << 17);
  for (auto& b : old) b = static_cast<std::uint8_t>(rng.next() >> 56);
  for (const std::uint8_t last : {0x01, 0x80, 0xfe}) {
    old.back() = last;
    const Bytes neu = test::edited_with_moves(old, last, 30);
    std::vector<std::int64_t> sa(old.size() + 1);
    ASSERT_TRUE(build_suffix_array<std::int64_t>(old, sa).ok());
    SortFreeMatchFinder finder(old, neu, kNoLimit);
    std::size_t starting_with_last = 0, answered = 0;
    for (std::size_t c = 0; c < neu.size(); ++c) {
      const Match got = finder.find(c);
      if (neu[c] == last) starting_with_last += 1;
      if (finder.gave_up()) continue;
      if (neu[c] == last) answered += 1;
      ASSERT_EQ(got, find_match(sa, old, ByteView(neu).subspan(c))) << "at cursor " << c;
    }
    EXPECT_GT(starting_with_last, 200u);
    EXPECT_GE(answered, starting_with_last * 99 / 100) << "last byte " << int{last};
  }
}

TEST(SortFreeMatchFinderTest, TailsRightAboveOldsLastByteAreAnsweredByTheirRank) {
  // Tails c 0 ... against random data ending in c: their group sorts right
  // after the one-byte hole c, so only the tail's rank within the group
  // tells whether the bisection ever tests the hole.
  constexpr std::uint8_t kLast = 0x80;
  test::Rng rng{12};
  Bytes old(1 << 20);
  for (auto& b : old) b = static_cast<std::uint8_t>(rng.next() >> 56);
  old.back() = kLast;
  Bytes neu;
  std::vector<std::size_t> cursors;
  for (std::size_t at = 0; at + 64 < old.size(); at += 2048) {
    cursors.push_back(neu.size());
    neu.push_back(kLast);
    neu.push_back(0);
    neu.insert(neu.end(), old.begin() + static_cast<std::ptrdiff_t>(at),
               old.begin() + static_cast<std::ptrdiff_t>(at + 2048));
  }
  std::vector<std::int64_t> sa(old.size() + 1);
  ASSERT_TRUE(build_suffix_array<std::int64_t>(old, sa).ok());
  SortFreeMatchFinder finder(old, neu, kNoLimit);
  std::size_t answered = 0;
  for (const std::size_t c : cursors) {
    const Match got = finder.find(c);
    if (finder.gave_up()) continue;
    ++answered;
    ASSERT_EQ(got, find_match(sa, old, ByteView(neu).subspan(c))) << "at cursor " << c;
  }
  EXPECT_GE(answered, cursors.size() * 3 / 4);
}

TEST(SortFreeMatchFinderTest, TailsStartingWithOldsLastBytesAreAnsweredByTheRanks) {
  // Old ends in m >= 2 bytes other than a run: a hole for every tail that
  // starts with them. The ranks of the hole and of the tail show whether
  // the bisection can meet it. New files full of those bytes, on few and
  // on many byte values, so that the hole's group holds suffixes sharing
  // more than the hole with a tail, above and below it.
  for (const int letters : {3, 256}) {
    test::Rng rng{static_cast<std::uint64_t>(letters)};
    Bytes old(letters == 3 ? 3000 : 1 << 16);
    for (auto& b : old) b = static_cast<std::uint8_t>(rng.next() % letters);
    old[old.size() - 2] = 1;
    old.back() = 2;
    for (const std::size_t m : {2, 3, 5}) {
      Bytes neu;
      for (int k = 0; k < 300; ++k) {
        neu.insert(neu.end(), old.end() - static_cast<std::ptrdiff_t>(m), old.end());
        const std::size_t from = rng.next() % (old.size() - 40);
        neu.insert(neu.end(), old.begin() + static_cast<std::ptrdiff_t>(from),
                   old.begin() + static_cast<std::ptrdiff_t>(from + rng.next() % 40));
        neu.push_back(static_cast<std::uint8_t>(rng.next() % letters));
      }
      const std::string what = std::to_string(letters) + " letters, last " + std::to_string(m);
      const std::size_t answered = check_all_cursors(old, neu, what);
      if (letters == 256) {
        EXPECT_GE(answered, neu.size() * 3 / 4) << what;
      }
    }
  }
}

TEST(SortFreeMatchFinderTest, ComparingEqualSuffixesStopsAtTheBudget) {
  // A tail of 8s against a run of 7s: the greatest suffix of the run is
  // looked for by comparisons as long as the run. Each search stops within
  // one comparison of its budget instead of comparing them all.
  const Bytes old(1 << 16, 7);
  for (const Bytes& neu : {Bytes(100, 8), Bytes(1, 8)}) {
    SortFreeMatchFinder finder(old, neu, 10000);
    finder.find(neu.size() - 1);
    EXPECT_TRUE(finder.gave_up());
    EXPECT_LT(finder.work(), 10000u + old.size() / 4);
  }
}

TEST(SortFreeMatchFinderTest, GivesUpOnceTheBudgetIsSpent) {
  const Bytes old = test::binary_like(20000, 5, 0);
  const Bytes neu = test::edited_with_moves(old, 3, 20);
  SortFreeMatchFinder finder(old, neu, 1000);
  std::size_t answered = 0;
  for (std::size_t c = 0; c < neu.size(); ++c) {
    finder.find(c);
    answered += !finder.gave_up();
  }
  EXPECT_GT(finder.work(), 1000u);
  EXPECT_LT(answered, neu.size() / 10);
}

}  // namespace
}  // namespace bzdelta
