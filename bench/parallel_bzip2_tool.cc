// Serial against parallel bzip2 in the diff and the patch operation:
//   parallel_bzip2_tool WORKDIR OLD NEW [RUNS]
// For one file pair: times the sort and scan alone (into a sink that drops
// the bytes), diff_files with the serial and with the parallel writer, and
// patch_files with the serial and with the parallel reader (best of RUNS,
// default 3); checks that both patch files are identical and that both
// patches rebuild NEW. Prints one table row; exits 1 on any mismatch.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/file_io.h"
#include "common/thread_pool.h"
#include "diff/diff.h"
#include "diff/pipeline.h"
#include "patch/patch.h"

namespace {

using namespace bzdelta;

class DropSink final : public ByteSink {
 public:
  IoResult<void> write(ByteView bytes) override {
    bytes_ += bytes.size();
    return {};
  }
  std::uint64_t bytes_ = 0;
};

double best_of(int runs, const std::function<bool()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!f()) {
      std::fprintf(stderr, "operation failed\n");
      std::exit(1);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (took.count() < best) best = took.count();
  }
  return best;
}

Bytes must_read(const std::string& path) {
  auto r = read_whole_file(path);
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), r.error().display().c_str());
    std::exit(1);
  }
  return std::move(r).value();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s WORKDIR OLD NEW [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::string old_path = argv[2];
  const std::string new_path = argv[3];
  const int runs = argc > 4 ? std::atoi(argv[4]) : 3;
  const std::string serial_patch = dir + "/serial.bzdelta";
  const std::string parallel_patch = dir + "/parallel.bzdelta";
  const std::string rebuilt = dir + "/rebuilt";

  const Bytes old_bytes = must_read(old_path);
  const Bytes new_bytes = must_read(new_path);

  DropSink drop;
  const double scan =
      best_of(runs, [&] { return write_patch_stream(old_bytes, new_bytes, drop, nullptr).ok(); });

  DiffOptions serial_diff;
  serial_diff.parallel_compression = false;
  const double diff_serial =
      best_of(runs, [&] { return diff_files(old_path, new_path, serial_patch, serial_diff).ok(); });
  const double diff_parallel = best_of(
      runs, [&] { return diff_files(old_path, new_path, parallel_patch, DiffOptions{}).ok(); });
  const Bytes a = must_read(serial_patch);
  const Bytes b = must_read(parallel_patch);
  const bool same_patch = a == b;

  PatchOptions serial_apply;
  serial_apply.parallel_decoding = false;
  bool rebuilt_ok = true;
  const double patch_serial = best_of(runs, [&] {
    const bool ok = patch_files(old_path, rebuilt, parallel_patch, serial_apply).ok();
    rebuilt_ok = rebuilt_ok && must_read(rebuilt) == new_bytes;
    return ok;
  });
  const double patch_parallel = best_of(runs, [&] {
    const bool ok = patch_files(old_path, rebuilt, parallel_patch, PatchOptions{}).ok();
    rebuilt_ok = rebuilt_ok && must_read(rebuilt) == new_bytes;
    return ok;
  });

  std::printf(
      "%-12s new %6.1f MB  patch %7.3f MB  threads %2zu | scan %6.3f s  diff serial %6.3f s  "
      "diff parallel %6.3f s (%.2fx scan) | patch serial %6.3f s  parallel %6.3f s (1/%.1f) | "
      "identical %s  rebuilt %s\n",
      new_path.substr(new_path.find_last_of('/') + 1).c_str(), new_bytes.size() / 1e6,
      b.size() / 1e6, ThreadPool::shared().size(), scan, diff_serial, diff_parallel,
      diff_parallel / scan, patch_serial, patch_parallel, patch_serial / patch_parallel,
      same_patch ? "yes" : "NO", rebuilt_ok ? "yes" : "NO");
  return same_patch && rebuilt_ok ? 0 : 1;
}
