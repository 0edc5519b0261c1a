// Serial against parallel decoding in the patch operation, in one process:
//   patch_compare_tool OLD NEW PATCH OUT [RUNS]
// Runs patch_files (rebuilding into OUT) RUNS times (default 9) with the serial reader and with
// the parallel one, alternating so that both see the same machine load;
// checks every result against NEW and prints the medians and their ratio.
// The pool's size follows BZDELTA_THREADS and the CPU affinity (taskset).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/thread_pool.h"
#include "patch/patch.h"

namespace {

using namespace bzdelta;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s OLD NEW PATCH OUT [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string old_path = argv[1];
  const std::string new_path = argv[2];
  const std::string patch_path = argv[3];
  const std::string rebuilt = argv[4];
  const int runs = argc > 5 ? std::max(1, std::atoi(argv[5])) : 9;
  auto wanted = read_whole_file(new_path);
  if (!wanted) {
    std::fprintf(stderr, "%s: %s\n", new_path.c_str(), wanted.error().display().c_str());
    return 1;
  }

  PatchOptions serial;
  serial.parallel_decoding = false;
  const PatchOptions parallel;
  std::vector<double> times[2];
  for (int i = 0; i < runs; ++i) {
    for (int mode = 0; mode < 2; ++mode) {
      const auto start = std::chrono::steady_clock::now();
      auto r = patch_files(old_path, rebuilt, patch_path, mode == 0 ? serial : parallel);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (!r) {
        std::fprintf(stderr, "patch failed: %s\n", r.error().display().c_str());
        return 1;
      }
      auto got = read_whole_file(rebuilt);
      if (!got || *got != *wanted) {
        std::fprintf(stderr, "the rebuilt file differs from %s\n", new_path.c_str());
        return 1;
      }
      times[mode].push_back(took.count());
    }
  }
  const double s = median(times[0]);
  const double p = median(times[1]);
  std::printf("threads %2zu  runs %d  patch serial %.3f s  parallel %.3f s  ratio 1/%.2f\n",
              ThreadPool::shared().size(), runs, s, p, s / p);
  return 0;
}
