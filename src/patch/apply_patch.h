// Rebuilding new bytes from old bytes and a patch stream.
#pragma once

#include "common/byte_stream.h"
#include "common/file_io.h"
#include "common/io_error.h"
#include "common/growable_bytes.h"

namespace bzdelta {

// Reads the patch stream from `reader` front to back, entry by entry, and
// appends the rebuilt bytes to `out`. `old` is only read, and never outside
// its bounds. The stream is untrusted: every count and position is checked
// before old bytes are touched, and `out` grows with the bytes that actually
// arrive, never with the counts a control record announces.
//
// Reads interrupted by a signal are repeated; any other reader error is
// returned unchanged. Faults in the stream give "unexpected end of file"
// (stream or old data too short), "invalid data" (counts or positions that
// overflow or go below 0) or "out of memory" (`out` cannot grow). On failure
// `out` holds what had been appended so far; callers discard it.
IoResult<void> apply_patch(ByteView old, ByteReader& reader, Bytes& out);
// The same into a GrowableBytes, which grows without zero-filling or
// copying: what the patch operation uses for the new file.
IoResult<void> apply_patch(ByteView old, ByteReader& reader, GrowableBytes& out);

}  // namespace bzdelta
