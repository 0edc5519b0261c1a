#include "patch/parallel_apply.h"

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

void InPlacePatch::start(int fd, std::uint64_t old_size, const ProgressCallback* progress,
                         ThreadPool& pool) {
  const std::uint64_t size = reported_size(fd);
  reader_.reset(new (std::nothrow)
                    ParallelBzip2Reader(fd, size, progress, pool, parallel_decode_limit(old_size)));
  started_fd_ = -1;
  if (!reader_) return;
  started_fd_ = fd;
  started_old_size_ = old_size;
  reader_->start();
}

std::optional<IoResult<void>> InPlacePatch::run(ByteView old, int fd,
                                                const ProgressCallback* progress,
                                                ThreadPool& pool) {
  pieces_.clear();
  peak_ = 0;
  if (!reader_ || started_fd_ != fd || started_old_size_ != old.size())
    start(fd, old.size(), progress, pool);
  started_fd_ = -1;
  if (!reader_) return std::nullopt;

  // Records each block as it is handed out; a failure to record it sends
  // the caller to the serial path like any other give-up.
  struct Blocks final : ChunkSource {
    explicit Blocks(ParallelBzip2Reader& r) : reader(r) {}
    IoResult<std::span<std::uint8_t>> next() override {
      auto block = reader.next_block();
      if (block && !block->empty()) {
        try {
          spans.push_back(*block);
        } catch (const std::bad_alloc&) {
          lost = true;
          return Err(IoError::out_of_memory());
        }
      }
      return block;
    }
    void done(std::size_t kept) override { reader.keep(kept); }
    ParallelBzip2Reader& reader;
    std::vector<std::span<std::uint8_t>> spans;
    bool lost = false;
  } blocks(*reader_);

  std::vector<std::size_t> kept;
  IoResult<void> r = apply_patch_in_place(old, blocks, kept);
  // As in apply_parallel: a failure of the patch stream's own stands only
  // when the whole bzip2 stream is well-formed.
  const bool decided = !blocks.lost && (r.ok() || (!reader_->gave_up() && reader_->verify_rest()));
  peak_ = reader_->peak_memory();
  if (decided && r.ok()) {
    try {
      pieces_.reserve(kept.size());
      for (std::size_t i = 0; i < kept.size(); ++i)
        if (kept[i] > 0) pieces_.emplace_back(blocks.spans[i].data(), kept[i]);
    } catch (const std::bad_alloc&) {
      pieces_.clear();
      reader_.reset();
      return std::nullopt;
    }
  }
  if (!decided || !r.ok()) reader_.reset();
  if (!decided) return std::nullopt;
  return r;
}

}  // namespace bzdelta
