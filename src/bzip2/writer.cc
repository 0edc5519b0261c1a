/*
 * Compresses input into one fixed output buffer and hands its content to the sink. write() and
 * finish() both flush first, so that the compressor has the whole buffer free, then make one
 * compressor call per round. What the last round of write() produced stays buffered until a later
 * call flushes it. Neither may follow release(), which drops the stream they use.
 */
#include "bzip2/writer.h"

#include <new>
#include <span>

#include "common/call_context.h"
#include "common/stream_adapters.h"

namespace bzdelta {

IoResult<Bzip2Writer> Bzip2Writer::create(FileDescriptor file) {
  std::unique_ptr<ByteSink> out(new (std::nothrow) FileSink(std::move(file)));
  if (!out) return Err(IoError::out_of_memory());
  return create(std::move(out));
}

IoResult<Bzip2Writer> Bzip2Writer::create(std::unique_ptr<ByteSink> out) {
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kOutputCapacity]);
  if (!buffer) return Err(IoError::out_of_memory());
  BZDELTA_ASSIGN_OR_RETURN(auto stream, bzip2::Stream::compressor());
  return Bzip2Writer(std::move(out), std::move(stream), std::move(buffer));
}

IoResult<void> Bzip2Writer::flush() {
  // A file sink repeats short and interrupted writes until all is written.
  if (buffered_ == 0) return {};
  BZDELTA_TRY(out_->write(ByteView(buffer_.get(), buffered_)));
  buffered_ = 0;
  return {};
}

IoResult<std::uint64_t> Bzip2Writer::compress(ByteView in, bool finish, bool* ended) {
  BZDELTA_ASSIGN_OR_RETURN(
      auto step,
      stream_->compress(
          in, std::span<std::uint8_t>(buffer_.get() + buffered_, kOutputCapacity - buffered_),
          finish));
  buffered_ += step.produced;
  *ended = step.ended;
  return std::uint64_t{step.consumed};
}

IoResult<void> Bzip2Writer::write(ByteView bytes) {
  while (!bytes.empty()) {
    BZ_RETURN_IF_CANCELLED();
    BZDELTA_TRY(flush());
    bool ended = false;
    BZDELTA_ASSIGN_OR_RETURN(auto taken, compress(bytes, false, &ended));
    // The compressor may stop early when the buffer fills; the rest is offered again after the
    // next flush.
    bytes = bytes.subspan(static_cast<std::size_t>(taken));
  }
  return {};
}

IoResult<void> Bzip2Writer::finish() {
  // Ending may take several rounds: 70000 pending bytes fill the 32768-byte buffer twice, and the
  // last 4464 leave with the flush after the loop.
  while (!finished_) {
    BZ_RETURN_IF_CANCELLED();
    BZDELTA_TRY(flush());
    bool ended = false;
    BZDELTA_TRY(compress(ByteView(), true, &ended));
    if (ended) finished_ = true;
  }
  return flush();
}

void Bzip2Writer::release() {
  if (!stream_) return;
  // An unfinished stream is left without its end: a failed diff must not
  // leave behind a patch file that decodes.
  stream_.reset();
  // Bytes still buffered are dropped, not flushed.
  out_.reset();
  buffer_.reset();
}

}  // namespace bzdelta
