// The literal pipeline of the match scan: the prefix-doubling sort over two
// 64-bit arrays and the plain bisection for every search, with the bytewise
// loops of the scan. Kept as the reference that the production pipeline must
// match byte for byte; reached through diff/pipeline.h (DiffPipeline::kLiteral).
#pragma once

#include <bzdelta/bytes.h>

#include "common/byte_stream.h"
#include "common/progress.h"
#include "common/result.h"

namespace bzdelta {

// Allocates the two index arrays zero-filled, sorts the suffixes of `old`,
// scans with the bisection finder and frees the arrays. Index arrays that
// cannot be had give "out of memory", other memory throws std::bad_alloc;
// otherwise the first failure of the sink is returned unchanged.
// `progress`, when set, hears of the sorting and then of the scan. A
// `level` above 1 scans as scan/effort_scan.h does.
IoResult<void> write_patch_stream_literal(ByteView old, ByteView neu, ByteSink& sink,
                                          const ProgressCallback* progress, unsigned level = 1);

}  // namespace bzdelta
