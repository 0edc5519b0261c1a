/*
 * Pulls compressed bytes from a source into a fixed buffer and feeds them to the decoder, which
 * writes straight into the caller's memory. The unconsumed part of the buffer, from begin_ to
 * end_, is shared by decoding and read_after_end(). Callers read until 0 comes back and only then
 * ask for what follows the stream.
 */
#include "bzip2/reader.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

#include "common/stream_adapters.h"

namespace bzdelta {

IoResult<Bzip2Reader> Bzip2Reader::create(FileDescriptor fd) {
  std::unique_ptr<ByteReader> source(new (std::nothrow) FileReader(std::move(fd)));
  if (!source) return Err(IoError::out_of_memory());
  return create(std::move(source));
}

IoResult<Bzip2Reader> Bzip2Reader::create(std::unique_ptr<ByteReader> source) {
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kReadBufferSize]);
  if (!buffer) return Err(IoError::out_of_memory());
  BZDELTA_ASSIGN_OR_RETURN(auto stream, bzip2::Stream::decompressor());
  return Bzip2Reader(std::move(source), std::move(buffer), std::move(stream));
}

IoResult<std::size_t> Bzip2Reader::read(std::uint8_t* dst, std::size_t size) {
  auto got = read_stream(dst, size);
  if (!got && !got.error().is_interrupted()) failed_ = true;
  return got;
}

IoResult<std::size_t> Bzip2Reader::read_after_end(std::uint8_t* dst, std::size_t size) {
  // The last refill may reach past the stream: with begin_ at 100 and end_ at 8192, 8092 bytes go
  // out before the source is read again.
  if (begin_ < end_) {
    const std::size_t n = std::min(size, end_ - begin_);
    std::memcpy(dst, buffer_.get() + begin_, n);
    begin_ += n;
    return n;
  }
  return source_->read(dst, size);
}

IoResult<std::size_t> Bzip2Reader::read_stream(std::uint8_t* dst, std::size_t size) {
  for (;;) {
    if (done_) return std::size_t{0};
    if (begin_ == end_) {
      BZDELTA_ASSIGN_OR_RETURN(auto got, source_->read(buffer_.get(), kReadBufferSize));
      begin_ = 0;
      end_ = got;
    }

    const std::size_t in_len = end_ - begin_;
    BZDELTA_ASSIGN_OR_RETURN(auto step, stream_.decompress(ByteView(buffer_.get() + begin_, in_len),
                                                           std::span<std::uint8_t>(dst, size)));
    const std::size_t consumed = step.consumed;
    const std::size_t produced = step.produced;
    begin_ += consumed;
    if (step.ended) done_ = true;
    // in_len is 0 only when the refill above met the source's end, so a decoder that also gives
    // nothing would loop forever.
    if (!done_ && produced == 0 && consumed == 0 && in_len == 0) {
      return Err(IoError::with_message(IoErrorKind::kUnexpectedEof,
                                       "decompression not finished but EOF reached"));
    }
    // Input taken without output goes round again, since returning 0 would mean the end.
    if (produced > 0) return produced;
  }
}

}  // namespace bzdelta
