// The patch operation on buffers: bytes in, bytes out.
#pragma once

#include "common/file_io.h"
#include "common/io_error.h"
#include "patch/patch.h"

namespace bzdelta {

// Decodes `patch` (a whole patch file: its first bzip2 stream, anything
// after it ignored) and applies it to `old`, giving the new bytes. Both
// inputs are borrowed for the call. Fails as patch_files does for the same
// bytes: "bzip2: bz2 header missing", "bzip2: invalid data",
// "decompression not finished but EOF reached", or a fault of the patch
// stream ("unexpected end of file", "invalid data", "out of memory").
// Progress, when asked for, counts the bytes of `patch` consumed.
IoResult<Bytes> patch_bytes(ByteView old, ByteView patch, const PatchOptions& options = {});

}  // namespace bzdelta
