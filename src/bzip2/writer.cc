#include "bzip2/writer.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "common/stream_adapters.h"

namespace bzdelta {
namespace {

constexpr int kBlockSize = 9;
constexpr int kVerbosity = 0;
constexpr int kWorkFactor = 30;
constexpr std::uint64_t kMaxCount = 0xFFFFFFFFu;  // bz_stream counts are 32-bit

std::uint64_t total_in(const bz_stream& s) {
  return (std::uint64_t{s.total_in_hi32} << 32) | s.total_in_lo32;
}
std::uint64_t total_out(const bz_stream& s) {
  return (std::uint64_t{s.total_out_hi32} << 32) | s.total_out_lo32;
}

// The single place where libbz2 result codes become errors. Codes other than
// the four progress codes do not occur on a stream set up by create().
IoResult<void> check_compress(int rc) {
  if (rc >= BZ_RUN_OK && rc <= BZ_STREAM_END) return {};
  return Err(IoError::with_message(IoErrorKind::kOther,
                                   "bzip2 compression failed (code " + std::to_string(rc) + ")"));
}

}  // namespace

IoResult<Bzip2Writer> Bzip2Writer::create(FileDescriptor file) {
  std::unique_ptr<ByteSink> out(new (std::nothrow) FileSink(std::move(file)));
  if (!out) return Err(IoError::out_of_memory());
  return create(std::move(out));
}

IoResult<Bzip2Writer> Bzip2Writer::create(std::unique_ptr<ByteSink> out) {
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kOutputCapacity]);
  std::unique_ptr<bz_stream> raw(new (std::nothrow) bz_stream{});
  if (!buffer || !raw) return Err(IoError::out_of_memory());
  if (BZ2_bzCompressInit(raw.get(), kBlockSize, kVerbosity, kWorkFactor) != BZ_OK)
    return Err(IoError::out_of_memory());
  StreamOwner stream(raw.release());
  return Bzip2Writer(std::move(out), std::move(stream), std::move(buffer));
}

IoResult<void> Bzip2Writer::flush() {
  // A file sink repeats short and interrupted writes until all is written.
  if (buffered_ == 0) return {};
  BZ_TRY(out_->write(ByteView(buffer_.get(), buffered_)));
  buffered_ = 0;
  return {};
}

IoResult<std::uint64_t> Bzip2Writer::compress(const std::uint8_t* in, std::uint64_t in_len,
                                              int action, bool* ended) {
  bz_stream& s = *stream_;
  // libbz2 does not modify the input; its interface just lacks the const.
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
  s.avail_in = static_cast<unsigned>(std::min(in_len, kMaxCount));
  s.next_out = reinterpret_cast<char*>(buffer_.get() + buffered_);
  s.avail_out = static_cast<unsigned>(std::min<std::uint64_t>(kOutputCapacity - buffered_, kMaxCount));
  const std::uint64_t in_before = total_in(s);
  const std::uint64_t out_before = total_out(s);
  const int rc = BZ2_bzCompress(&s, action);
  BZ_TRY(check_compress(rc));
  buffered_ += static_cast<std::size_t>(total_out(s) - out_before);
  *ended = rc == BZ_STREAM_END;
  return total_in(s) - in_before;
}

IoResult<void> Bzip2Writer::write(ByteView bytes) {
  while (!bytes.empty()) {
    BZ_TRY(flush());
    bool ended = false;
    auto taken = compress(bytes.data(), bytes.size(), BZ_RUN, &ended);
    if (!taken) return Err(std::move(taken).error());
    bytes = bytes.subspan(static_cast<std::size_t>(*taken));
  }
  return {};
}

IoResult<void> Bzip2Writer::finish() {
  while (!finished_) {
    BZ_TRY(flush());
    bool ended = false;
    auto taken = compress(nullptr, 0, BZ_FINISH, &ended);
    if (!taken) return Err(std::move(taken).error());
    if (ended) finished_ = true;
  }
  return flush();
}

void Bzip2Writer::release() {
  if (!stream_) return;
  // An unfinished stream is left without its end: a failed diff must not
  // leave behind a patch file that decodes.
  stream_.reset();
  out_.reset();
  buffer_.reset();
}

}  // namespace bzdelta
