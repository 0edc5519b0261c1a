// The command-line tool's number formats and progress line.
#include "progress_bar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace bzdelta::cli {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// The shifts start from a 64-bit one: shifting a plain int by 40 or more would be undefined.
constexpr std::uint64_t kKiB = std::uint64_t{1} << 10;
constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kTiB = std::uint64_t{1} << 40;
constexpr std::uint64_t kPiB = std::uint64_t{1} << 50;
constexpr std::uint64_t kEiB = std::uint64_t{1} << 60;

TEST(FormatSize, ExactBytesThenThreeSignificantDigitsOfTheRoundedValue) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Values sit on either side of each change of format: two decimals below 10, one below 100, none
  // from there up. The rounded value decides, so 10235 bytes, 9.9951 KiB, already lose a decimal.
  // Since a unit ends at 1024, whole numbers from 1000 to 1023 keep four digits, and 1023.5 moves
  // on to the next unit. The last entry is one byte short of 16 EiB and must round up without
  // overflowing 64 bits.
  const std::vector<Case> cases = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {kKiB, "1.00 KiB"},
      {kKiB + 5, "1.00 KiB"},  // 1.0049 KiB
      {kKiB + 6, "1.01 KiB"},  // 1.0059 KiB
      {1536, "1.50 KiB"},
      {10234, "9.99 KiB"},  // 9.9941 KiB
      {10235, "10.0 KiB"},  // 9.9951 KiB: two decimals would be "10.00"
      {10 * kKiB, "10.0 KiB"},
      {12595, "12.3 KiB"},
      {102348, "99.9 KiB"},  // 99.949 KiB
      {102349, "100 KiB"},   // 99.950 KiB: one decimal would be "100.0"
      {512 * kKiB, "512 KiB"},
      {1000 * kKiB, "1000 KiB"},
      {1048063, "1023 KiB"},  // 1023.499 KiB
      {1048064, "1.00 MiB"},  // 1023.5 KiB: would round to "1024 KiB"
      {kMiB - 1, "1.00 MiB"},
      {kMiB, "1.00 MiB"},
      {kMiB + 1, "1.00 MiB"},
      {4718592, "4.50 MiB"},
      {45 * kMiB, "45.0 MiB"},
      {450 * kMiB, "450 MiB"},
      {999 * kMiB, "999 MiB"},
      {1023 * kMiB, "1023 MiB"},
      {kGiB - kMiB / 2, "1.00 GiB"},
      {kGiB - 1, "1.00 GiB"},
      {kGiB, "1.00 GiB"},
      {1288490189, "1.20 GiB"},
      {4 * kGiB - 1, "4.00 GiB"},
      {4 * kGiB, "4.00 GiB"},
      {kTiB - 1, "1.00 TiB"},
      {kTiB, "1.00 TiB"},
      {kPiB - 1, "1.00 PiB"},
      {kEiB, "1.00 EiB"},
      {UINT64_MAX, "16.0 EiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_size(c.bytes), c.text) << c.bytes << " bytes";
  }
}

TEST(FormatDuration, RoundedToWhatIsShown) {
  struct Case {
    steady_clock::duration d;
    const char* text;
  };
  // Halves round up, and rounding happens once: taking 4,999,999 ns to 5 ms first would then show
  // 0.01 s instead of 0.00 s. From 59.95 s on, whole seconds are rounded before they are split, so
  // 179.5 s becomes 180 s and reads 3 min 00 s, never 2 min 60 s. Minutes do not carry into hours,
  // and a negative duration shows as zero.
  const std::vector<Case> cases = {
      {nanoseconds(0), "0.00 s"},
      {nanoseconds(4'999'999), "0.00 s"},
      {milliseconds(5), "0.01 s"},
      {milliseconds(820), "0.82 s"},
      {milliseconds(9994), "9.99 s"},
      {milliseconds(9995), "10.0 s"},  // two decimals would be "10.00 s"
      {seconds(10), "10.0 s"},
      {milliseconds(12340), "12.3 s"},
      {milliseconds(59949), "59.9 s"},
      {milliseconds(59950), "1 min 00 s"},  // one decimal would be "60.0 s"
      {seconds(60), "1 min 00 s"},
      {milliseconds(60499), "1 min 00 s"},
      {milliseconds(60500), "1 min 01 s"},
      {seconds(125), "2 min 05 s"},
      {milliseconds(179500), "3 min 00 s"},
      {seconds(3600), "60 min 00 s"},
      {seconds(-1), "0.00 s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_duration(c.d), c.text)
        << std::chrono::duration_cast<nanoseconds>(c.d).count() << " ns";
  }
}

TEST(RenderProgressLine, LabelBarPercentSizesAndTime) {
  struct Case {
    const char* name;
    // The braces in the table give, in order, the label, whether there are units to count, whether
    // the work is finished, the amount done, the total, whether the units are bytes and whether
    // the total is known. Where the last two are left out, the expected lines are those of bytes
    // with a known total.
    ProgressState state;
    steady_clock::duration elapsed;
    int width;
    std::string line;
  };
  // The two counts add up to the columns between the brackets, the brackets themselves not
  // included.
  const auto bar = [](std::size_t filled, std::size_t empty) {
    std::string s(1, '[');
    s.append(filled, '#');
    s.append(empty, '.');
    s += ']';
    return s;
  };
  // Filled columns and percentage are both rounded down, so neither looks complete too early: 999
  // of 1000 in a bar of 38 gives 37.96, drawn as 37, and 99.9 shown as 99%. The bar takes what
  // label, tail, brackets and one spare column leave, held between 10 and 50. A longer tail
  // therefore shortens it: at 80 columns, 999 B / 1000 B makes a tail of 29 and leaves 80 - 1 - 10
  // - 29 - 2 = 38.
  const std::vector<Case> cases = {
      {"no units, running",
       {"reading", false, false, 0, 0},
       milliseconds(1500),
       80,
       "reading   ...   1.50 s"},
      {"no units, finished",
       {"indexing", false, true, 0, 0},
       seconds(75),
       80,
       "indexing  done  1 min 15 s"},
      // Units that are not bytes: the percentage alone; 10 columns of
      // label, 13 of tail, the bar at its widest.
      {"40 of 100 stages",
       {"indexing", true, false, 40, 100, false},
       milliseconds(1200),
       80,
       "indexing  " + bar(20, 30) + "  40%  1.20 s"},
      // 10 columns of label, 27 of tail, 80 - 1 - 37 - 2 = 40 of bar.
      {"45 of 100",
       {"scanning", true, false, 45, 100},
       milliseconds(1200),
       80,
       "scanning  " + bar(18, 22) + "  45%  45 B / 100 B  1.20 s"},
      {"just below the end reads 99%",
       {"applying", true, false, 999, 1000},
       seconds(2),
       80,
       "applying  " + bar(37, 1) + "  99%  999 B / 1000 B  2.00 s"},
      {"done beyond the total counts as the total",
       {"applying", true, false, 150, 100},
       seconds(2),
       80,
       "applying  " + bar(39, 0) + " 100%  100 B / 100 B  2.00 s"},
      {"a total of 0 is complete",
       {"scanning", true, false, 0, 0},
       seconds(0),
       80,
       "scanning  " + bar(43, 0) + " 100%  0 B / 0 B  0.00 s"},
      {"a total not known yet: the bytes so far",
       {"applying", true, false, 4718592, 0, true, false},
       milliseconds(1200),
       80,
       "applying  4.50 MiB  1.20 s"},
      {"sizes in units",
       {"scanning", true, false, 4718592, 10 * kMiB},
       seconds(1),
       80,
       "scanning  " + bar(14, 19) + "  45%  4.50 MiB / 10.0 MiB  1.00 s"},
      {"a narrow terminal keeps 10 columns of bar",
       {"scanning", true, false, 1, 2},
       seconds(1),
       10,
       "scanning  " + bar(5, 5) + "  50%  1 B / 2 B  1.00 s"},
      {"a wide terminal gives at most 50",
       {"scanning", true, false, 1, 4},
       seconds(1),
       300,
       "scanning  " + bar(12, 38) + "  25%  1 B / 4 B  1.00 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = render_progress_line(c.state, c.elapsed, c.width);
    EXPECT_EQ(line, c.line);
    // The line must be strictly shorter than the terminal, leaving the last column free. The
    // 10-column case is exempt, because the smallest bar is kept there even though the line then
    // has 10 + 12 + 24 = 46 characters.
    if (c.width >= 40) {
      EXPECT_LT(line.size(), static_cast<std::size_t>(c.width));
    }
  }
}

}  // namespace
}  // namespace bzdelta::cli
