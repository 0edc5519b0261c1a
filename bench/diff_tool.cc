// Command-line driver for diff_files, for timing and memory measurements:
//   diff_tool OLD NEW PATCH
// Prints the wall time of the call and the patch size; exits 1 with the
// error text on failure.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>

#include "diff/diff.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OLD NEW PATCH\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto result = bzdelta::diff_files(argv[1], argv[2], argv[3]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "diff failed: %s\n", result.error().display().c_str());
    return 1;
  }
  struct stat st;
  long long patch_size = ::stat(argv[3], &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  std::printf("diff_files: %.3f s, patch %lld bytes\n", took.count(), patch_size);
  return 0;
}
