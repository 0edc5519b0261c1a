// The match scan alone, for measuring it apart from the sort and the
// compressor:
//   scan_tool OLD NEW [direct|lookahead|oracle]
// Builds the suffix array, then scans into a sink that only counts bytes,
// with the accelerated finder on this thread only (direct), with the
// searches run ahead on the pool (lookahead, the default), or on results
// recorded by a first direct scan (oracle: the scan's own work without any
// search). Prints the seconds of the sort, of building the search index and
// of the scan, the stream's length, and for the lookahead the searches found
// done, done by the scan, and done by helpers.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "common/byte_stream.h"
#include "common/file_io.h"
#include "diff/pipeline.h"
#include "diff/scan/lookahead.h"
#include "diff/scan/match_index.h"
#include "diff/scan/scan_driver.h"
#include "diff/suffix_array/induced_sort.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

class CountingSink : public bzdelta::ByteSink {
 public:
  bzdelta::IoResult<void> write(bzdelta::ByteView bytes) override {
    total += bytes.size();
    return {};
  }
  std::uint64_t total = 0;
};

constexpr std::size_t kChunk = bzdelta::kDiffChunk;
constexpr bzdelta::ScanLoops kLoops = bzdelta::ScanLoops::kWordwise;

template <typename Index>
int scan(std::span<const Index> sa, bzdelta::ByteView old, bzdelta::ByteView neu, bool direct,
         bool oracle, double sort_s) {
  auto start = Clock::now();
  const bzdelta::FastMatchIndex<Index> index(sa, old, neu);
  std::printf("index=%.3f\n", seconds(start, Clock::now()));
  CountingSink sink;
  bzdelta::LookaheadStats st;
  if (direct) {
    bzdelta::DirectMatchFinder<Index> finder(index);
    struct Counting {
      bzdelta::DirectMatchFinder<Index>& f;
      std::uint64_t count = 0;
      bzdelta::Match find(std::uint64_t c) {
        ++count;
        return f.find(c);
      }
    } counting{finder};
    if (!bzdelta::scan_patch_stream(old, neu, counting, sink, nullptr, kChunk, kLoops).ok())
      return 1;
    st.misses = counting.count;
  } else if (oracle) {
    // The results recorded first, then the scan alone on them.
    std::vector<std::pair<std::uint64_t, bzdelta::Match>> recorded;
    bzdelta::DirectMatchFinder<Index> finder(index);
    struct Recording {
      bzdelta::DirectMatchFinder<Index>& f;
      std::vector<std::pair<std::uint64_t, bzdelta::Match>>& r;
      bzdelta::Match find(std::uint64_t c) {
        r.emplace_back(c, f.find(c));
        return r.back().second;
      }
    } recording{finder, recorded};
    CountingSink first;
    if (!bzdelta::scan_patch_stream(old, neu, recording, first, nullptr, kChunk, kLoops).ok())
      return 1;
    struct Replaying {
      const std::vector<std::pair<std::uint64_t, bzdelta::Match>>& r;
      std::size_t next = 0;
      bzdelta::Match find(std::uint64_t c) {
        if (next >= r.size() || r[next].first != c) std::abort();
        return r[next++].second;
      }
    } replaying{recorded};
    start = Clock::now();
    if (!bzdelta::scan_patch_stream(old, neu, replaying, sink, nullptr, kChunk, kLoops).ok())
      return 1;
    st.misses = recorded.size();
  } else {
    bzdelta::LookaheadMatchFinder<Index> finder(index, old, neu);
    if (!bzdelta::scan_patch_stream(old, neu, finder, sink, nullptr, kChunk, kLoops).ok()) return 1;
    st = finder.stats();
  }
  const auto end = Clock::now();
  std::printf("sort=%.3f scan=%.3f stream=%llu hits=%llu misses=%llu helper_searches=%llu\n",
              sort_s, seconds(start, end), static_cast<unsigned long long>(sink.total),
              static_cast<unsigned long long>(st.hits), static_cast<unsigned long long>(st.misses),
              static_cast<unsigned long long>(st.searched));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s OLD NEW [direct|lookahead]\n", argv[0]);
    return 2;
  }
  const bool direct = argc == 4 && std::string(argv[3]) == "direct";
  const bool oracle = argc == 4 && std::string(argv[3]) == "oracle";
  auto old = bzdelta::read_whole_file(argv[1]);
  auto neu = bzdelta::read_whole_file(argv[2]);
  if (!old || !neu) {
    std::fprintf(stderr, "cannot read the inputs\n");
    return 1;
  }
  const auto start = Clock::now();
  auto sa = bzdelta::SuffixArray::build(*old);
  if (!sa) return 1;
  const double sort_s = seconds(start, Clock::now());
  if (sa->narrow()) return scan(sa->narrow_span(), *old, *neu, direct, oracle, sort_s);
  return scan(sa->wide_span(), *old, *neu, direct, oracle, sort_s);
}
