// Applying a patch over the parallel bzip2 reader, with the serial
// reader's outcome in every case: when the parallel reader gives up, the
// caller is sent back to the serial path from the start of the file.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "bzip2/parallel_reader.h"
#include "common/progress.h"
#include "common/result.h"
#include "common/thread_pool.h"

namespace bzdelta {

// The patch operation's parallel path: apply_patch_in_place over the
// blocks of a ParallelBzip2Reader, so that the new file is rebuilt
// inside the decoded blocks, with no buffer of its own. run() returns the
// outcome when it is certainly the serial reader's, nullopt when the caller
// must run the serial path from the start of the file instead. After a
// successful run, pieces() are the new file's bytes in order, valid while
// this object lives.
//
// start() may come first, while the old file is still being read: it
// begins decoding the patch file `fd` on the pool for an old file of
// `old_size` bytes. run() then goes on with that reader when it was started
// with the same descriptor and old size (it gives the same outcome either way).
class InPlacePatch {
 public:
  void start(int fd, std::uint64_t old_size, const ProgressCallback* progress,
             ThreadPool& pool = ThreadPool::shared());
  std::optional<IoResult<void>> run(ByteView old, int fd, const ProgressCallback* progress,
                                    ThreadPool& pool = ThreadPool::shared());
  std::span<const ByteView> pieces() const { return pieces_; }
  // The reader's peak_memory() in the last run: what was held beyond the
  // new file's bytes.
  std::uint64_t peak_memory() const { return peak_; }

 private:
  std::unique_ptr<ParallelBzip2Reader> reader_;
  // What reader_ was started for, when start() made it.
  int started_fd_ = -1;
  std::uint64_t started_old_size_ = 0;
  std::uint64_t peak_ = 0;
  std::vector<ByteView> pieces_;
};

}  // namespace bzdelta
