// Times the suffix-array construction alone.
//
//   bzdelta_sa_tool INPUT [REPEAT]
//
// INPUT is a file, or a synthetic input: random:SIZE, zeros:SIZE or
// periodN:SIZE (SIZE in bytes, with an optional K or M suffix). Prints the
// size, the best wall time of REPEAT builds (default 1), MB/s, the thread
// count, the process's peak RSS and, when SA_DIGEST is set, a digest of the
// array. SA_CHUNK sets the slots per thread of a parallel block and
// SA_PARALLEL_MIN the input size (with a K or M suffix) from which the
// parallel construction is used; SA_DOUBLING=0 sorts the reduced problem by
// recursion only; SA_SPARE=0 uses all the pool's threads whatever else
// runs on the machine.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "common/file_io.h"
#include "common/thread_pool.h"
#include "diff/suffix_array/induced_sort.h"

namespace {

std::size_t parse_size(const std::string& s) {
  std::size_t v = std::strtoull(s.c_str(), nullptr, 10);
  if (!s.empty() && (s.back() == 'M' || s.back() == 'm')) v <<= 20;
  if (!s.empty() && (s.back() == 'K' || s.back() == 'k')) v <<= 10;
  return v;
}

bool synthetic(const std::string& input, bzdelta::Bytes& out) {
  const auto colon = input.find(':');
  if (colon == std::string::npos) return false;
  const std::string kind = input.substr(0, colon);
  const std::size_t n = parse_size(input.substr(colon + 1));
  out.assign(n, 0);
  if (kind == "random") {
    std::mt19937_64 rng(1);
    for (auto& c : out) c = static_cast<std::uint8_t>(rng() >> 56);
  } else if (kind.rfind("period", 0) == 0) {
    const std::size_t p = std::strtoull(kind.c_str() + 6, nullptr, 10);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + i % p);
  } else if (kind != "zeros") {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s INPUT [REPEAT]\n", argv[0]);
    return 2;
  }
  bzdelta::Bytes data;
  if (!synthetic(argv[1], data)) {
    auto read = bzdelta::read_whole_file(argv[1]);
    if (!read) {
      std::fprintf(stderr, "%s: cannot read\n", argv[1]);
      return 1;
    }
    data = std::move(read).value();
  }
  const int repeat = argc > 2 ? std::atoi(argv[2]) : 1;
  double best = 1e30;
  std::uint64_t digest = 0;
  for (int r = 0; r < repeat; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    bzdelta::SaBuildOptions options;
    options.pool = &bzdelta::ThreadPool::shared();
    if (const char* c = std::getenv("SA_CHUNK"))
      options.block_slots_per_thread = std::strtoull(c, nullptr, 10);
    if (const char* c = std::getenv("SA_PARALLEL_MIN")) options.parallel_min_input = parse_size(c);
    if (const char* c = std::getenv("SA_DOUBLING"))
      options.reduce_by_doubling = std::strcmp(c, "0") != 0;
    if (const char* c = std::getenv("SA_SPARE"))
      options.spare_cores_only = std::strcmp(c, "0") != 0;
    auto sa = bzdelta::SuffixArray::build(data, false, options);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!sa) {
      std::fprintf(stderr, "build failed\n");
      return 1;
    }
    if (s < best) best = s;
    if (std::getenv("SA_DIGEST") != nullptr) {
      // FNV-1a over the entries, to compare builds across versions.
      digest = 1469598103934665603ull;
      for (std::size_t i = 0; i < sa->size(); ++i) {
        digest = (digest ^ static_cast<std::uint64_t>((*sa)[i])) * 1099511628211ull;
      }
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%s size %zu time %.3f s %.1f MB/s threads %zu peak_rss %.1f MiB digest %016llx\n",
              argv[1], data.size(), best, data.size() / best / 1e6,
              bzdelta::ThreadPool::shared().size(), ru.ru_maxrss / 1024.0,
              static_cast<unsigned long long>(digest));
  return 0;
}
