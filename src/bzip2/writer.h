// The compressing sink of the diff operation: takes the patch stream and
// writes it to the patch file as one bzip2 stream (block size 9, work factor
// 30). Internal to the diff engine. The compressed bytes go to a file, or to
// any byte sink (a buffer, for the in-memory diff).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "bzip2/stream.h"
#include "common/byte_stream.h"
#include "common/file_io.h"
#include "common/result.h"

namespace bzdelta {

class Bzip2Writer final : public ByteSink {
 public:
  // Capacity of the buffer of compressed bytes not yet written to the file.
  static constexpr std::size_t kOutputCapacity = 32768;

  // Takes ownership of the opened patch file and sets up the compressor and
  // the output buffer. Memory that cannot be had, or a compressor that
  // refuses to start, gives "out of memory"; the file is then closed.
  static IoResult<Bzip2Writer> create(FileDescriptor file);
  // The same over any sink of compressed bytes, which the writer owns.
  static IoResult<Bzip2Writer> create(std::unique_ptr<ByteSink> out);

  Bzip2Writer(Bzip2Writer&&) noexcept = default;
  Bzip2Writer& operator=(Bzip2Writer&&) = delete;
  // Releases (see release()) when that has not been done.
  ~Bzip2Writer() override { release(); }

  // Compresses all of `bytes`; compressed output reaches the file in writes
  // of at most kOutputCapacity bytes. The first failure of a file write is
  // returned with the system's error.
  IoResult<void> write(ByteView bytes) override;

  // Ends the bzip2 stream and writes all of it to the file.
  IoResult<void> finish();

  // Ends the compressor, closes the file (ignoring a close failure) and
  // frees the buffer. A stream that was not finished stays unfinished: what
  // reached the file is not a valid bzip2 stream. Later calls do nothing.
  void release();

 private:
  Bzip2Writer(std::unique_ptr<ByteSink> out, bzip2::Stream stream,
              std::unique_ptr<std::uint8_t[]> buffer)
      : out_(std::move(out)), stream_(std::move(stream)), buffer_(std::move(buffer)) {}

  // Writes out every buffered compressed byte.
  IoResult<void> flush();
  // One call of the compressor into the free part of the buffer; gives the
  // number of input bytes taken in, and whether the stream has ended.
  IoResult<std::uint64_t> compress(ByteView in, bool finish, bool* ended);

  std::unique_ptr<ByteSink> out_;
  std::optional<bzip2::Stream> stream_;  // empty once released
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffered_ = 0;
  bool finished_ = false;
};

}  // namespace bzdelta
