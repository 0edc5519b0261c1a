// The one owner of libbz2's stream state, compressing or decompressing, and
// the one place where libbz2's result codes become errors. Nothing outside
// stream.cc sees a bz_stream.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "bzip2/format.h"
#include "common/result.h"

namespace bzdelta {
class Bzip2MemoryCache;
}

namespace bzdelta::bzip2 {

// The most bytes one libbz2 call takes in or gives out: bz_stream counts
// are 32-bit.
inline constexpr std::uint64_t kMaxCount = 0xFFFFFFFFu;

// What one libbz2 result code means. `compressing` tells which side gave
// it; the progress codes (BZ_OK, BZ_RUN_OK, BZ_FLUSH_OK, BZ_FINISH_OK,
// BZ_STREAM_END) are not errors and are never passed here.
//   - BZ_MEM_ERROR: "out of memory" (calling again would not make it appear);
//   - decompressing: BZ_DATA_ERROR "bzip2: invalid data", BZ_DATA_ERROR_MAGIC
//     "bzip2: bz2 header missing", BZ_SEQUENCE_ERROR and BZ_PARAM_ERROR their
//     own texts (kind invalid input); anything else "bzip2: unexpected
//     result";
//   - compressing: "bzip2 compression failed (code N)".
IoError error_from_code(int code, bool compressing);

// One libbz2 stream. Move-only; the state lives on the heap, since libbz2
// keeps a pointer back to it, and is ended when the owner goes.
class Stream {
 public:
  // How far one call got.
  struct Step {
    std::size_t consumed = 0;  // input bytes taken
    std::size_t produced = 0;  // output bytes written
    bool ended = false;        // the stream's end was written or read
  };

  // A compressor with this project's settings (format.h) and `work_factor`;
  // a decompressor (verbosity 0, small 0). With `memory`, libbz2's arrays
  // come from that cache, which must outlive the stream. Any failure to
  // start (memory, or a library built inconsistently) gives "out of memory".
  static IoResult<Stream> compressor(int work_factor = kWorkFactor,
                                     Bzip2MemoryCache* memory = nullptr);
  static IoResult<Stream> decompressor(Bzip2MemoryCache* memory = nullptr);

  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&&) noexcept = default;
  ~Stream() = default;

  // One call of the compressor over at most kMaxCount bytes of each side.
  // With `finish`, the stream is ended once all of `in` fits in the call
  // (until then the input goes in as ordinary input).
  IoResult<Step> compress(ByteView in, std::span<std::uint8_t> out, bool finish);
  // One call of the decompressor over at most kMaxCount bytes of each side.
  IoResult<Step> decompress(ByteView in, std::span<std::uint8_t> out);

 private:
  struct State;
  struct End {
    void operator()(State* state) const;
  };

  explicit Stream(std::unique_ptr<State, End> state) : state_(std::move(state)) {}

  std::unique_ptr<State, End> state_;
};

}  // namespace bzdelta::bzip2
