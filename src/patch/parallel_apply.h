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
#include "common/byte_stream.h"
#include "common/progress.h"
#include "common/result.h"
#include "common/thread_pool.h"

namespace bzdelta {

// What the parallel decoder of a patch that streams its new file may hold:
// the oldest block at its largest and libbz2's arrays for it, and room for
// several large blocks decoded ahead of it.
inline constexpr std::uint64_t kStreamingDecodeLimit =
    kParallelDecodeSlack + (std::uint64_t{256} << 20);

// The patch operation's parallel path: apply_patch_in_place over the
// blocks of a ParallelBzip2Reader, so that the new file is rebuilt
// inside the decoded blocks, with no buffer of its own. run() returns the
// outcome when it is certainly the serial reader's, nullopt when the caller
// must run the serial path from the start of the file instead. After a
// successful run, pieces() are the new file's bytes in order, valid while
// this object lives.
//
// With a `sink`, each block's new bytes are handed to it as soon as they
// are final and the block is given back whole, so that neither the new
// file nor the decoded blocks behind the one being applied stay in memory,
// and the blocks decoded ahead are held within kStreamingDecodeLimit
// whatever the old file's size; pieces() is then empty. After a nullopt
// run the sink has been given part of the new file, which the caller
// discards before the serial path starts over. A failing sink makes the
// run fail with its error.
class InPlacePatch {
 public:
  std::optional<IoResult<void>> run(ByteView old, int fd, const ProgressCallback* progress,
                                    ThreadPool& pool = ThreadPool::shared(),
                                    ByteSink* sink = nullptr);
  std::span<const ByteView> pieces() const { return pieces_; }
  // The reader's peak_memory() in the last run: what was held beyond the
  // new file's bytes.
  std::uint64_t peak_memory() const { return peak_; }

 private:
  std::unique_ptr<ParallelBzip2Reader> reader_;
  std::uint64_t peak_ = 0;
  std::vector<ByteView> pieces_;
};

}  // namespace bzdelta
