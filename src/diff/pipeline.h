// The fast pipeline of the match scan: suffix array by induced sorting, the
// accelerated finder with searches run ahead on the shared thread pool, and
// diff bytes handed to the sink in bounded chunks. It writes the same bytes
// as the literal pipeline (write_patch_stream with DiffPipeline::kLiteral).
#pragma once

#include <cstddef>

#include "common/byte_stream.h"
#include "common/file_io.h"
#include "common/io_error.h"
#include "common/progress.h"

namespace bzdelta {

// The largest write of diff bytes into the sink.
inline constexpr std::size_t kDiffChunk = std::size_t{1} << 16;

// Memory that cannot be had gives "out of memory"; otherwise the first
// failure of the sink is returned unchanged.
IoResult<void> write_patch_stream_fast(ByteView old, ByteView neu, ByteSink& sink,
                                       const ProgressCallback* progress);

}  // namespace bzdelta
