// Command-line driver for patch_files, for timing and memory measurements:
//   patch_tool OLD NEW PATCH
// Prints the wall time of the call; exits 1 with the error text on failure.
#include <chrono>
#include <cstdio>

#include "patch/patch.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s OLD NEW PATCH\n", argv[0]);
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto result = bzdelta::patch_files(argv[1], argv[2], argv[3]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!result) {
    std::fprintf(stderr, "patch failed: %s\n", result.error().display().c_str());
    return 1;
  }
  std::printf("patch_files: %.3f s\n", took.count());
  return 0;
}
