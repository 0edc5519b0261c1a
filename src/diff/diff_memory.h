// The diff operation on buffers: bytes in, bytes out.
#pragma once

#include "common/file_io.h"
#include "common/io_error.h"
#include "diff/diff.h"

namespace bzdelta {

// Gives the patch file (one bzip2 stream) that rebuilds `neu` from `old`:
// the same bytes that diff_files writes for files holding them. Both inputs
// are borrowed for the call. Memory that cannot be had gives "out of
// memory"; no other failure occurs.
IoResult<Bytes> diff_bytes(ByteView old, ByteView neu, const DiffOptions& options = {});

}  // namespace bzdelta
