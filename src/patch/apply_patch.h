// Rebuilding new bytes from old bytes and a patch stream.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_stream.h"
#include "common/growable_bytes.h"
#include "common/progress.h"
#include "common/result.h"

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
//
// `progress`, when set, is told of the new bytes rebuilt so far (it does
// not finish the phase); a meter that sees the call cancelled stops the
// work with kCancelled, as the call's cancellation does anyway.
IoResult<void> apply_patch(ByteView old, ByteReader& reader, Bytes& out,
                           ProgressMeter* progress = nullptr);
// The same into a GrowableBytes, which grows without zero-filling or
// copying: what the patch operation uses for the new file.
IoResult<void> apply_patch(ByteView old, ByteReader& reader, GrowableBytes& out,
                           ProgressMeter* progress = nullptr);

// The same into a sink, through a buffer of 1 MiB that is handed on each
// time it fills and at the end: the memory does not grow with the new file.
// A failure of the sink is returned as it is and ends the work. On failure
// the sink has been given part of the new bytes; callers discard them.
IoResult<void> apply_patch(ByteView old, ByteReader& reader, ByteSink& out,
                           ProgressMeter* progress = nullptr);

// A patch stream handed out as a sequence of chunks that the consumer may
// overwrite. next() gives the next chunk (at least 1 byte), an empty span at
// the end of the stream, or an error (interrupted: may be repeated). A chunk
// stays valid, and is not touched by the source, until the source is
// destroyed.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual IoResult<std::span<std::uint8_t>> next() = 0;
  // Told, before the next chunk is asked for, that only the first `kept`
  // bytes of the chunk handed out last are still needed: the consumer never
  // touches the rest again, so the source may give it back.
  virtual void done(std::size_t kept) { (void)kept; }
  // Stretches of the chunk handed out last, in order, that certainly hold
  // only zeros and whose memory is best left untouched; valid as the chunk.
  virtual std::span<const ZeroStretch> zeros() const { return {}; }
};

// apply_patch rebuilding the new bytes inside the chunks of `source`
// instead of a separate buffer: the control records are squeezed out and
// the old bytes added where the diff bytes lie, so that the new file is
// `pieces`, in order, each one either the front of a chunk's room for what
// it rebuilt or, where diff bytes lie in one of the chunk's zero stretches,
// the old bytes themselves (the new bytes there are the old ones, and the
// stretch is never read). Every chunk's pieces are final when done() is
// called for it. Same checks in the same order and the same errors as
// apply_patch over a reader of the same stream, except that no buffer grows
// (and "out of memory" when the list of pieces cannot). On failure the
// chunks' contents and `pieces` are unspecified.
IoResult<void> apply_patch_in_place(ByteView old, ChunkSource& source,
                                    std::vector<ByteView>& pieces,
                                    ProgressMeter* progress = nullptr);

}  // namespace bzdelta
