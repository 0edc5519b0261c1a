#include "patch/parallel_apply.h"

#include <algorithm>
#include <new>
#include <utility>

#include "common/file_io.h"
#include "patch/apply_patch.h"
#include "patch/parallel_apply_testing.h"

namespace bzdelta {

namespace {

std::optional<IoResult<void>> apply_parallel(ByteView old, int fd, Bytes& out,
                                             const ProgressCallback* progress, ThreadPool& pool) {
  const std::uint64_t size = reported_size(fd);
  std::optional<IoResult<void>> outcome;
  {
    ParallelBzip2Reader reader(fd, size, progress, pool, parallel_decode_limit(old.size()));
    IoResult<void> r = apply_patch(old, reader, out);
    // Success means the reader reached the verified end. A failure of
    // apply_patch's own stands when the whole stream is well-formed, since
    // the serial reader would then have delivered the same bytes.
    if (r.ok() || (!reader.gave_up() && reader.verify_rest())) outcome.emplace(std::move(r));
  }
  if (!outcome) Bytes().swap(out);
  return outcome;
}

}  // namespace

std::optional<IoResult<void>> apply_patch_parallel(ByteView old, int fd, Bytes& out,
                                                   const ProgressCallback* progress,
                                                   ThreadPool& pool) {
  return apply_parallel(old, fd, out, progress, pool);
}

namespace {

// Streaming, never more than the limit of the patch in memory before it
// keeps any new bytes; under a memory budget (`budget` not 0), never more
// than its share.
std::uint64_t decode_limit(std::uint64_t old_size, const ThreadPool& pool, bool streaming,
                           std::uint64_t budget) {
  std::uint64_t limit =
      streaming ? std::min(streaming_decode_limit(pool.size()), parallel_decode_limit(old_size))
                : parallel_decode_limit(old_size);
  if (budget != 0) limit = std::min(limit, budget);
  return limit;
}

}  // namespace

InPlacePatch::Decoding InPlacePatch::start(int fd, std::uint64_t old_size, ThreadPool& pool,
                                           bool streaming, std::uint64_t budget) {
  const std::uint64_t size = reported_size(fd);
  const std::uint64_t limit = decode_limit(old_size, pool, streaming, budget);
  // Progress is told of new bytes, by the apply; the reader's own meter
  // only looks at the cancellation.
  Decoding decoding;
  decoding.reader_.reset(new (std::nothrow) ParallelBzip2Reader(fd, size, nullptr, pool, limit));
  if (decoding.reader_) decoding.reader_->start();
  return decoding;
}

InPlacePatch::Decoding InPlacePatch::start(ByteView patch, std::uint64_t old_size, ThreadPool& pool,
                                           bool streaming, std::uint64_t budget) {
  const std::uint64_t limit = decode_limit(old_size, pool, streaming, budget);
  Decoding decoding;
  decoding.reader_.reset(new (std::nothrow) ParallelBzip2Reader(patch, nullptr, pool, limit));
  if (decoding.reader_) decoding.reader_->start();
  return decoding;
}

std::optional<IoResult<void>> InPlacePatch::run(Decoding decoding, ByteView old,
                                                ProgressMeter* progress, ByteSink* sink) {
  pieces_.clear();
  peak_ = 0;
  stream_end_ = 0;
  reader_ = std::move(decoding.reader_);
  if (!reader_) return std::nullopt;

  // Hands out the reader's blocks. With a sink, each block's pieces of the
  // new file go to it once final, and the block is given back whole.
  struct Blocks final : ChunkSource {
    Blocks(ParallelBzip2Reader& r, ByteSink* s, std::vector<ByteView>& p)
        : reader(r), sink(s), pieces(p) {}
    IoResult<std::span<std::uint8_t>> next() override {
      if (!sunk.ok()) return Err(sunk.error());
      return reader.next_block();
    }
    void done(std::size_t kept) override {
      if (sink == nullptr) {
        reader.keep(kept);
        return;
      }
      for (ByteView piece : pieces)
        if (sunk.ok()) sunk = sink->write(piece);
      pieces.clear();
      reader.keep(0);
    }
    std::span<const ZeroStretch> zeros() const override { return reader.zero_stretches(); }
    ParallelBzip2Reader& reader;
    ByteSink* sink;
    std::vector<ByteView>& pieces;
    IoResult<void> sunk;  // the sink's failure
  } blocks(*reader_, sink, pieces_);

  IoResult<void> r = apply_patch_in_place(old, blocks, pieces_, progress);
  if (!r && r.error().kind() == IoErrorKind::kCancelled) {
    // Nothing is decoded further, nor tried again serially.
    pieces_.clear();
    reader_.reset();
    return r;
  }
  // As in apply_parallel: a failure of the patch stream's own stands only
  // when the whole bzip2 stream is well-formed.
  const bool decided = r.ok() || (!reader_->gave_up() && reader_->verify_rest());
  peak_ = reader_->peak_memory();
  if (decided) stream_end_ = reader_->stream_end();
  if (!(decided && r.ok() && sink == nullptr)) pieces_.clear();
  if (!decided || !r.ok()) reader_.reset();
  if (!decided) return std::nullopt;
  return r;
}

}  // namespace bzdelta
