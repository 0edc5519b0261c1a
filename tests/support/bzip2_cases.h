// The bzip2 files that the parallel reader and the parallel apply path are
// compared on: well-formed streams of one or many blocks, and damaged or
// truncated ones.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/thread_pool.h"

namespace bzdelta::test {

// What reading a patch file (or applying it) ended with.
struct Outcome {
  bool ok = false;
  Bytes bytes;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};
std::ostream& operator<<(std::ostream& os, const Outcome& o);

FileDescriptor open_file(const std::string& path);

// A patch stream of one entry over an old file of `n` bytes: n diff bytes,
// then `extra` extra bytes. Compressible, so that blocks hold a lot.
Bytes patch_stream(std::size_t n, std::size_t extra, std::uint64_t seed);

// A well-formed bzip2 stream of `stream` at `level`, followed by `trailer`.
struct WellFormedCase {
  const char* name;
  Bytes stream;
  int level;
  Bytes trailer;
  Bytes file() const;
};
std::vector<WellFormedCase> well_formed_cases();

// Calls `f` with every damaged or truncated file of the comparison, over
// streams of patch_stream(120000, 150000, 2) at level 1 and
// patch_stream(300, 200, 3) at level 9.
void for_each_damaged_file(const std::function<void(const std::string&, const Bytes&)>& f);

// Everything the parallel reader gives, read in odd-sized pieces; nullopt
// when it gives up.
std::optional<Bytes> parallel_decode(const std::string& path, ThreadPool& pool);
// Everything the serial reader gives, and how it ends.
Outcome serial_decode(const std::string& path);

}  // namespace bzdelta::test
