// Hand-built patch streams and patch files for the patch engine's tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

#include "format/patch_format.h"
#include "support/bzip2_helpers.h"
#include "support/test_support.h"

// Defined in builds instrumented by a sanitizer.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define BZDELTA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BZDELTA_SANITIZED 1
#endif

namespace bzdelta::test {

// Appends control records and data to a patch stream.
struct Stream {
  Bytes bytes;

  // A control record from raw words, as a hostile writer could set them.
  Stream& words(std::uint64_t diff_len, std::uint64_t extra_len, std::uint64_t seek_word) {
    for (std::uint64_t w : {diff_len, extra_len, seek_word})
      for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
    return *this;
  }
  Stream& entry(std::uint64_t diff_len, std::uint64_t extra_len, std::int64_t old_seek) {
    return words(diff_len, extra_len, load_u64le(encode_signed(old_seek).data()));
  }
  Stream& data(const Bytes& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  Stream& data(const std::string& s) { return data(to_bytes(s)); }
  Stream& zeros(std::size_t n) { return data(Bytes(n, 0)); }
  Stream& cut(std::size_t drop) {
    bytes.resize(bytes.size() - drop);
    return *this;
  }
};

}  // namespace bzdelta::test
