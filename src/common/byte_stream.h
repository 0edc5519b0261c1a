// The two stream interfaces that connect the engines to their containers,
// and the stretch of zeros that a decoder hands on with the bytes it leaves
// unwritten.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>

#include "common/result.h"

namespace bzdelta {

// Takes bytes in order. write() takes the whole range or fails; after a
// failure the caller writes nothing more. A write of zero bytes does nothing.
// What a sink produces depends only on the sequence of bytes written, not on
// how that sequence was divided into writes. No copying.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual IoResult<void> write(ByteView bytes) = 0;
};

// Gives bytes in order. read() places 1 to `size` bytes at `dst` and returns
// their count, returns 0 at the end of the stream, or fails. Short reads are
// allowed at any time. An error of kind interrupted means the read may be
// repeated unchanged. `size` is at least 1. No copying.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) = 0;
};

// A stretch of a decoded chunk, counted from the chunk's first byte, that is
// all zeros and was never written: its pages read as zeros, and a consumer
// that skips it leaves them untouched. The bzip2 block decoder lists them,
// the parallel reader hands them on with each block, and the patch apply
// takes the old bytes where diff bytes lie in one.
struct ZeroStretch {
  std::uint64_t from = 0;
  std::uint64_t len = 0;
};

}  // namespace bzdelta
