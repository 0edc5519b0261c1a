/*
 * Gives tests scratch directories, whole-file reads and writes, and repeatable input bytes. A
 * failed read or write is recorded as a gtest failure and then aborts the process, so callers get
 * plain values and check no errors themselves.
 */
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace bzdelta::test {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, so the template has
  // to be a mutable string.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/bzdelta-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is reported there and not thrown out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, ByteView data) {
  auto r = write_whole_file(path, data);
  if (!r) {
    ADD_FAILURE() << "writing " << path << ": " << r.error().display();
    std::abort();
  }
}

void write_file(const std::string& path, const std::string& data) {
  write_file(path, ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

Bytes read_file(const std::string& path) {
  auto r = read_whole_file(path);
  if (!r) {
    ADD_FAILURE() << "reading " << path << ": " << r.error().display();
    std::abort();
  }
  return std::move(r).value();
}

bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory that cannot be opened gives the end iterator, hence an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(path, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes random_bytes(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < size; ++i) {
    // Byte i depends only on the seed and i, so a shorter output is a prefix of a longer one.
    x += 0x9e3779b97f4a7c15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    out[i] = static_cast<std::uint8_t>(z ^ (z >> 31));
  }
  return out;
}

}  // namespace bzdelta::test
