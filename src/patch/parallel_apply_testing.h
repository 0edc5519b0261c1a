// Test hook of the parallel apply: apply_patch over the parallel reader into
// a buffer of its own, without the in-place rebuilding of InPlacePatch. Not
// used by the patch operation.
#pragma once

#include <bzdelta/bytes.h>

#include <optional>

#include "common/progress.h"
#include "common/result.h"
#include "common/thread_pool.h"

namespace bzdelta {

// Runs apply_patch over a ParallelBzip2Reader of `fd`. Returns the outcome
// when it is certainly the one the serial reader would give; nullopt when
// the caller must run the serial path from the start of the file instead
// (with `out` cleared). The descriptor's offset is left untouched.
std::optional<IoResult<void>> apply_patch_parallel(ByteView old, int fd, Bytes& out,
                                                   const ProgressCallback* progress,
                                                   ThreadPool& pool = ThreadPool::shared());

}  // namespace bzdelta
