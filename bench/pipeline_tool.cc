// One measured diff or patch per process, for the benchmark script:
//   pipeline_tool diff [--pipeline fast|literal] OLD NEW PATCH
//   pipeline_tool patch OLD PATCH NEW
// Prints one line of key=value figures: wall seconds of the whole call, of
// the suffix sort and of the scan (diff only), and the process's peak
// resident set in KiB; for a diff also the time before the sort starts
// (opening and reading the inputs) and after the scan ends (the
// compressor's finish).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "diff/diff.h"
#include "patch/patch.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

long peak_rss_kib() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

int usage(const char* argv0) {
  std::fprintf(stderr,
               "usage: %s diff [--pipeline fast|literal] OLD NEW PATCH\n"
               "       %s patch OLD PATCH NEW\n",
               argv0, argv0);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage(argv[0]);
  const std::string mode = argv[1];
  int arg = 2;
  bzdelta::DiffOptions options;
  bzdelta::DiffPipeline pipeline = bzdelta::DiffPipeline::kFast;
  if (mode == "diff" && arg + 1 < argc && std::strcmp(argv[arg], "--pipeline") == 0) {
    const std::string p = argv[arg + 1];
    if (p == "literal") {
      pipeline = bzdelta::DiffPipeline::kLiteral;
    } else if (p != "fast") {
      return usage(argv[0]);
    }
    arg += 2;
  }
  if (argc - arg != 3) return usage(argv[0]);
  const auto start = Clock::now();
  if (mode == "diff") {
    Clock::time_point sort_start = start, scan_start = start, scan_end = start;
    bool sorting = false;
    options.progress = [&](bzdelta::ProgressPhase phase, std::uint64_t done, std::uint64_t total) {
      // The first report of the indexing phase starts it; more follow.
      if (phase == bzdelta::ProgressPhase::kSorting && !sorting) {
        sorting = true;
        sort_start = Clock::now();
      }
      if (phase == bzdelta::ProgressPhase::kScanning && done == 0) scan_start = Clock::now();
      if (phase == bzdelta::ProgressPhase::kScanning && done == total) scan_end = Clock::now();
    };
    auto r = bzdelta::diff_files(argv[arg], argv[arg + 1], argv[arg + 2], options, pipeline);
    const auto end = Clock::now();
    if (!r) {
      std::fprintf(stderr, "diff failed: %s\n", r.error().display().c_str());
      return 1;
    }
    std::printf("wall=%.3f sort=%.3f scan=%.3f rss_kib=%ld read=%.3f tail=%.3f\n",
                seconds(start, end), seconds(sort_start, scan_start), seconds(scan_start, scan_end),
                peak_rss_kib(), seconds(start, sort_start), seconds(scan_end, end));
    return 0;
  }
  if (mode == "patch") {
    auto r = bzdelta::patch_files(argv[arg], argv[arg + 2], argv[arg + 1]);
    const auto end = Clock::now();
    if (!r) {
      std::fprintf(stderr, "patch failed: %s\n", r.error().display().c_str());
      return 1;
    }
    std::printf("wall=%.3f rss_kib=%ld\n", seconds(start, end), peak_rss_kib());
    return 0;
  }
  return usage(argv[0]);
}
