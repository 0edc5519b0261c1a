/*
 * Compresses and decompresses whole buffers by driving libbz2's streaming calls directly. Two of
 * the functions report libbz2 failures as test failures, while the one that makes long zero runs
 * aborts the process. Input lengths go into libbz2's 32-bit counters, so each buffer passed in
 * must be under 4 GiB.
 */
#include "support/bzip2_helpers.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace bzdelta::test {

const Bytes kEmptyBzip2 = {0x42, 0x5A, 0x68, 0x39, 0x17, 0x72, 0x45,
                           0x38, 0x50, 0x90, 0x00, 0x00, 0x00, 0x00};

Bytes bzip2(const Bytes& data, int level) {
  bz_stream s{};
  EXPECT_EQ(BZ2_bzCompressInit(&s, level, 0, 30), BZ_OK);
  // This exceeds libbz2's documented worst case of 1% plus 600 bytes, so one BZ_RUN call and one
  // BZ_FINISH call are enough, with no loop to drain output.
  Bytes out(data.size() + data.size() / 50 + 1000);
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  s.avail_in = static_cast<unsigned>(data.size());
  s.next_out = reinterpret_cast<char*>(out.data());
  s.avail_out = static_cast<unsigned>(out.size());
  // BZ_RUN with no input makes no progress, which libbz2 reports as an error.
  if (!data.empty()) {
    EXPECT_EQ(BZ2_bzCompress(&s, BZ_RUN), BZ_RUN_OK);
  }
  EXPECT_EQ(s.avail_in, 0u);
  EXPECT_EQ(BZ2_bzCompress(&s, BZ_FINISH), BZ_STREAM_END);
  out.resize(s.total_out_lo32);
  BZ2_bzCompressEnd(&s);
  return out;
}

Bytes bunzip2(const Bytes& compressed) {
  Bytes out;
  bz_stream s{};
  EXPECT_EQ(BZ2_bzDecompressInit(&s, 0, 0), BZ_OK);
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(compressed.data()));
  s.avail_in = static_cast<unsigned>(compressed.size());
  int rc = BZ_OK;
  while (rc == BZ_OK) {
    char chunk[65536];
    s.next_out = chunk;
    s.avail_out = sizeof chunk;
    rc = BZ2_bzDecompress(&s);
    out.insert(out.end(), chunk, chunk + (sizeof chunk - s.avail_out));
    // Input has run out with output space to spare, so the stream is truncated. Without this break
    // the loop would spin on BZ_OK. A full chunk goes round again, since more output may be
    // pending.
    if (rc == BZ_OK && s.avail_in == 0 && s.avail_out != 0) break;
  }
  EXPECT_EQ(rc, BZ_STREAM_END);
  EXPECT_EQ(s.avail_in, 0u) << "bytes after the stream";
  BZ2_bzDecompressEnd(&s);
  return out;
}

Bytes bzip2_with_zeros(const Bytes& head, std::uint64_t zeros, const Bytes& tail) {
  bz_stream s{};
  if (BZ2_bzCompressInit(&s, 9, 0, 30) != BZ_OK) std::abort();
  Bytes out;
  const Bytes chunk(std::size_t{1} << 20, 0);
  char buf[4096];
  // Only the output side is reset on each pass, because libbz2 goes on from where it stopped in
  // the input.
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
      // BZ_RUN is done once its input is taken; output still held inside comes out in later calls.
      if (action == BZ_RUN && s.avail_in == 0) return;
    }
  };
  feed(head.data(), head.size(), BZ_RUN);
  // One 1 MiB chunk is reused, so input memory doesn't grow with `zeros`: 2.5 MiB goes in as 1, 1
  // and 0.5 MiB.
  for (std::uint64_t left = zeros; left > 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    feed(chunk.data(), n, BZ_RUN);
    left -= n;
  }
  // This call is made even for an empty tail, as it is what ends the stream.
  feed(tail.data(), tail.size(), BZ_FINISH);
  BZ2_bzCompressEnd(&s);
  return out;
}

}  // namespace bzdelta::test
