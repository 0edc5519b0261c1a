// What the checksum trailer costs:
//   checksum_tool hash MIB          SHA-256 speed of each engine over MIB MiB
//   checksum_tool pair OLD NEW RUNS diff_files and patch_files of the pair
//                                   with and without the trailer, RUNS times
//                                   each, alternating; the medians and the
//                                   trailer's share of them
// Exits 1 with the error text on failure.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "diff/diff.h"
#include "patch/patch.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU time of the process so far (user and system, all threads).
double cpu_seconds() {
  // Zeroed first because the result of getrusage goes unchecked; a failed call then reads as 0
  // seconds.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // Whole seconds and microseconds are summed as integers first: 1 s 600000 us user and 2 s 700000
  // us system give 3 + 1.3 = 4.3.
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count yields the upper middle
// value: of 4 entries, v[2], the third smallest. The vector must hold at least one entry.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

volatile std::uint8_t sink;  // keeps the hashing from being left out

int hash_speed(std::size_t mib) {
  bzdelta::Bytes data(mib << 20);
  // The product alone would repeat every 256 bytes; the shifted term adds 1 per 512 bytes, so byte
  // 0 is 0 and byte 512 is 1. Filling also touches the buffer before any timing starts.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  const struct {
    const char* name;
    bzdelta::Sha256::Engine engine;
  } engines[] = {{bzdelta::Sha256::accelerated() ? "sha-ni" : "best (portable here)",
                  bzdelta::Sha256::Engine::kBest},
                 {"portable", bzdelta::Sha256::Engine::kPortable}};
  for (const auto& e : engines) {
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      const auto digest = bzdelta::sha256(data, e.engine);
      runs.push_back(seconds_since(start));
      sink = static_cast<std::uint8_t>(sink ^ digest[0]);
    }
    // Speed is in decimal megabytes while the size is in MiB: 1 MiB hashed in 1 ms prints 1048.6
    // MB/s.
    std::printf("sha256 %-22s %8.1f MB/s over %zu MiB\n", e.name,
                static_cast<double>(data.size()) / 1e6 / median(runs), mib);
  }
  return 0;
}

int pair_cost(const std::string& old_path, const std::string& new_path, int runs) {
  const std::string bare = new_path + ".bare.bz", checked = new_path + ".checked.bz";
  const std::string rebuilt = new_path + ".rebuilt";
  std::vector<double> diff_bare, diff_checked, patch_bare, patch_checked;
  std::vector<double> diff_cpu_bare, diff_cpu_checked, patch_cpu_bare, patch_cpu_checked;
  for (int i = 0; i < runs; ++i) {
    // Bare and checked take turns within a round, so a slow drift in machine load falls on both
    // sets of figures.
    for (bool checksum : {false, true}) {
      bzdelta::DiffOptions options;
      options.checksum = checksum;
      const auto start = Clock::now();
      const double cpu = cpu_seconds();
      auto r = bzdelta::diff_files(old_path, new_path, checksum ? checked : bare, options);
      (checksum ? diff_checked : diff_bare).push_back(seconds_since(start));
      (checksum ? diff_cpu_checked : diff_cpu_bare).push_back(cpu_seconds() - cpu);
      // The figures of a failed call are already stored, but returning here keeps them out of the
      // medians.
      if (!r) {
        std::fprintf(stderr, "diff failed: %s\n", r.error().display().c_str());
        return 1;
      }
    }
    // Must follow the diff loop, which writes the two patches applied here in the same round.
    for (bool checksum : {false, true}) {
      const auto start = Clock::now();
      const double cpu = cpu_seconds();
      auto r = bzdelta::patch_files(old_path, rebuilt, checksum ? checked : bare);
      (checksum ? patch_checked : patch_bare).push_back(seconds_since(start));
      (checksum ? patch_cpu_checked : patch_cpu_bare).push_back(cpu_seconds() - cpu);
      if (!r) {
        std::fprintf(stderr, "patch failed: %s\n", r.error().display().c_str());
        return 1;
      }
    }
  }
  // The share is relative to the bare median: 2.0 s bare and 2.1 s checked print +5.0%. It
  // compares two medians, not the rounds pair by pair.
  const auto report = [](const char* what, double bare_s, double checked_s) {
    std::printf("%s: %.3f s bare, %.3f s with the trailer (%+.1f%%)\n", what, bare_s, checked_s,
                100.0 * (checked_s - bare_s) / bare_s);
  };
  report("diff_files  wall", median(diff_bare), median(diff_checked));
  // CPU time adds up all threads, so it can exceed the wall time above it.
  report("diff_files  cpu ", median(diff_cpu_bare), median(diff_cpu_checked));
  report("patch_files wall", median(patch_bare), median(patch_checked));
  report("patch_files cpu ", median(patch_cpu_bare), median(patch_cpu_checked));
  std::remove(bare.c_str());
  std::remove(checked.c_str());
  std::remove(rebuilt.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument the command is empty, matches neither mode and ends in the usage text with
  // status 2, distinct from the 1 of a failed run.
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "hash" && argc == 3) return hash_speed(std::strtoul(argv[2], nullptr, 10));
  if (command == "pair" && argc == 5) return pair_cost(argv[2], argv[3], std::atoi(argv[4]));
  std::fprintf(stderr, "usage: %s hash MIB | %s pair OLD NEW RUNS\n", argv[0], argv[0]);
  return 2;
}
