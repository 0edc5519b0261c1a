#include "bzip2/reader.h"

#include <algorithm>
#include <limits>
#include <new>

#include "common/stream_adapters.h"

namespace bzdelta {

namespace {

constexpr std::size_t kMaxCount = std::numeric_limits<unsigned int>::max();

IoError bzip2_error(const char* message) {
  return IoError::with_message(IoErrorKind::kInvalidInput, message);
}

// The one place where decoder results become errors. BZ_OK and
// BZ_STREAM_END are not errors and are handled by the caller.
IoError decompress_error(int rc) {
  switch (rc) {
    case BZ_SEQUENCE_ERROR: return bzip2_error("bzip2: sequence of operations invalid");
    case BZ_PARAM_ERROR: return bzip2_error("bzip2: invalid parameters");
    case BZ_DATA_ERROR: return bzip2_error("bzip2: invalid data");
    case BZ_DATA_ERROR_MAGIC: return bzip2_error("bzip2: bz2 header missing");
    // The decoder could not get a block's working memory. Calling again
    // would not make it appear.
    case BZ_MEM_ERROR: return IoError::out_of_memory();
  }
  return IoError::with_message(IoErrorKind::kOther, "bzip2: unexpected result");
}

}  // namespace

void Bzip2Reader::EndDecompress::operator()(bz_stream* strm) const {
  BZ2_bzDecompressEnd(strm);
  delete strm;
}

IoResult<Bzip2Reader> Bzip2Reader::create(FileDescriptor fd) {
  std::unique_ptr<ByteReader> source(new (std::nothrow) FileReader(std::move(fd)));
  if (!source) return Err(IoError::out_of_memory());
  return create(std::move(source));
}

IoResult<Bzip2Reader> Bzip2Reader::create(std::unique_ptr<ByteReader> source) {
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kReadBufferSize]);
  std::unique_ptr<bz_stream> strm(new (std::nothrow) bz_stream{});
  if (!buffer || !strm) return Err(IoError::out_of_memory());
  // Any failure here (memory, or a library built inconsistently) leaves no
  // decoder to end.
  if (BZ2_bzDecompressInit(strm.get(), 0, 0) != BZ_OK) return Err(IoError::out_of_memory());
  return Bzip2Reader(std::move(source), std::move(buffer), Stream(strm.release()));
}

IoResult<std::size_t> Bzip2Reader::read(std::uint8_t* dst, std::size_t size) {
  bz_stream& strm = *stream_;
  for (;;) {
    if (done_) return std::size_t{0};
    if (begin_ == end_) {
      auto got = source_->read(buffer_.get(), kReadBufferSize);
      if (!got) return Err(std::move(got).error());
      begin_ = 0;
      end_ = *got;
    }

    std::size_t in_len = std::min(end_ - begin_, kMaxCount);
    std::size_t out_len = std::min(size, kMaxCount);
    // libbz2 takes a non-const input pointer but only reads through it.
    strm.next_in = reinterpret_cast<char*>(buffer_.get() + begin_);
    strm.avail_in = static_cast<unsigned int>(in_len);
    strm.next_out = reinterpret_cast<char*>(dst);
    strm.avail_out = static_cast<unsigned int>(out_len);
    int rc = BZ2_bzDecompress(&strm);
    std::size_t consumed = in_len - strm.avail_in;
    std::size_t produced = out_len - strm.avail_out;
    begin_ += consumed;

    if (rc == BZ_STREAM_END) {
      done_ = true;
    } else if (rc != BZ_OK) {
      return Err(decompress_error(rc));
    }
    if (!done_ && produced == 0 && consumed == 0 && in_len == 0) {
      return Err(IoError::with_message(IoErrorKind::kUnexpectedEof,
                                       "decompression not finished but EOF reached"));
    }
    if (produced > 0) return produced;
  }
}

}  // namespace bzdelta
