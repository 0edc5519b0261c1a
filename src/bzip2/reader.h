// The byte reader that decompresses a patch file: one bzip2 stream, read
// from a file descriptor in chunks of 8192 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bzip2/stream.h"
#include "common/byte_stream.h"
#include "common/file_io.h"
#include "common/result.h"

namespace bzdelta {

// Gives the decompressed content of the first bzip2 stream read from a
// source of compressed bytes (the patch file, or a buffer).
// read() returns 0 only once the stream's end marker and whole-stream
// checksum have been read and verified; bytes after the stream are never
// decoded (read_after_end() hands them out as they are). Errors:
//   - a failed read of the file: the operating system's error;
//   - corrupt data or a bad checksum: "bzip2: invalid data", a missing
//     stream header: "bzip2: bz2 header missing" (kind invalid input);
//   - the file ends inside the stream: "decompression not finished but EOF
//     reached" (kind unexpected end of file);
//   - the decoder cannot get its working memory: "out of memory".
// Owns the source and the decoder state, both released on destruction.
// Move-only.
class Bzip2Reader final : public ByteReader {
 public:
  static constexpr std::size_t kReadBufferSize = 8192;

  // Sets up the decoder (verbosity 0, small 0) over `fd`; "out of memory"
  // when the read buffer or the decoder state cannot be had.
  static IoResult<Bzip2Reader> create(FileDescriptor fd);
  // The same over any source, read in chunks of kReadBufferSize bytes.
  static IoResult<Bzip2Reader> create(std::unique_ptr<ByteReader> source);

  IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) override;

  // Whether read() has returned 0 (the whole stream is verified), and
  // whether any read has failed.
  bool ended() const { return done_; }
  bool failed() const { return failed_; }
  // Once the stream has ended: the bytes of the source that follow it, as
  // read() gives decoded ones (0 where the source ends).
  IoResult<std::size_t> read_after_end(std::uint8_t* dst, std::size_t size);

 private:
  Bzip2Reader(std::unique_ptr<ByteReader> source, std::unique_ptr<std::uint8_t[]> buffer,
              bzip2::Stream stream)
      : source_(std::move(source)), buffer_(std::move(buffer)), stream_(std::move(stream)) {}
  IoResult<std::size_t> read_stream(std::uint8_t* dst, std::size_t size);

  std::unique_ptr<ByteReader> source_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  bzip2::Stream stream_;
  std::size_t begin_ = 0;  // first byte of buffer_ not yet consumed
  std::size_t end_ = 0;    // end of the filled bytes of buffer_
  bool done_ = false;
  bool failed_ = false;
};

}  // namespace bzdelta
