// Hand-built patch streams and patch files for the patch engine's tests.
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/patch_format.h"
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

namespace bzdelta::testing {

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

// One bzip2 stream (block size 9, work factor 30) holding `content`.
inline Bytes bzip2(const Bytes& content) {
  unsigned int size = static_cast<unsigned int>(content.size() + content.size() / 100 + 600);
  Bytes out(size);
  int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size,
                                    const_cast<char*>(reinterpret_cast<const char*>(content.data())),
                                    static_cast<unsigned int>(content.size()), 9, 0, 30);
  if (rc != BZ_OK) std::abort();
  out.resize(size);
  return out;
}

// One bzip2 stream (block size 9) of `head`, then `zeros` zero bytes, then
// `tail`, compressed piece by piece: a few KB that decode to gigabytes.
inline Bytes bzip2_with_zeros(const Bytes& head, std::uint64_t zeros, const Bytes& tail = {}) {
  bz_stream s{};
  if (BZ2_bzCompressInit(&s, 9, 0, 30) != BZ_OK) std::abort();
  Bytes out;
  const Bytes chunk(std::size_t{1} << 20, 0);
  char buf[4096];
  auto feed = [&](const std::uint8_t* data, std::size_t n, int action) {
    if (n == 0 && action == BZ_RUN) return;  // no progress is an error to libbz2
    s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data));
    s.avail_in = static_cast<unsigned>(n);
    for (;;) {
      s.next_out = buf;
      s.avail_out = sizeof buf;
      const int rc = BZ2_bzCompress(&s, action);
      out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
      if (rc == BZ_STREAM_END) return;
      if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) std::abort();
      if (action == BZ_RUN && s.avail_in == 0) return;
    }
  };
  feed(head.data(), head.size(), BZ_RUN);
  for (std::uint64_t left = zeros; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    feed(chunk.data(), n, BZ_RUN);
    left -= n;
  }
  feed(tail.data(), tail.size(), BZ_FINISH);
  BZ2_bzCompressEnd(&s);
  return out;
}

}  // namespace bzdelta::testing
