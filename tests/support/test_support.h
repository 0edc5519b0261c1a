// Helpers shared by the native tests and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_io.h"

namespace bzdelta::test {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `data` to `path`, aborting the test on failure.
void write_file(const std::string& path, ByteView data);
void write_file(const std::string& path, const std::string& data);
// Reads `path` whole, aborting the test on failure.
Bytes read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);

Bytes to_bytes(const std::string& s);

// Deterministic pseudo-random bytes (splitmix64).
Bytes random_bytes(std::size_t size, std::uint64_t seed);

}  // namespace bzdelta::test
