// bzdelta: compact binary patches between two files.
//
// The engine as a C++ library. A patch file is one bzip2 stream (block size
// 9) holding a sequence of entries; applying the patch made from an old file
// to that same old file gives back the new file exactly.
//
//   find_package(bzdelta REQUIRED)
//   target_link_libraries(app PRIVATE bzdelta::bzdelta)
//
//   #include <bzdelta/bzdelta.h>
//   auto patch = bzdelta::diff_bytes(old_bytes, new_bytes);
//   if (!patch) std::puts(patch.error().display().c_str());
//
// Every operation returns a result: success (with a value for the in-memory
// forms) or an IoError, whose display() is the reason text ("No such file or
// directory (os error 2)", "bzip2: invalid data", "out of memory", ...).
// Nothing throws. Any number of operations may run at once on different
// threads; each owns its buffers, files and compression state.
//
// Memory: a diff holds both inputs and the old file's suffix array, 4 bytes
// per old byte below 2 GiB of old file and 8 above (about 7 bytes per byte of
// a same-sized pair in all); a patch holds the old file, the new file being
// rebuilt and the decoder's working memory.
#pragma once

#include "common/file_io.h"      // Bytes, ByteView
#include "common/io_error.h"     // IoError, IoResult
#include "common/path.h"         // PathString
#include "common/progress.h"     // ProgressCallback, ProgressPhase
#include "diff/diff.h"           // diff_files, diff_bytes, DiffOptions
#include "patch/patch.h"         // patch_files, PatchOptions
#include "patch/patch_memory.h"  // patch_bytes

// The declarations that make up the interface, gathered here; the headers
// above hold their full contracts.
namespace bzdelta {

// IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
//                           const PathString& patch_path, const DiffOptions& = {});
// IoResult<void> patch_files(const PathString& old_path, const PathString& new_path,
//                            const PathString& patch_path, const PatchOptions& = {});
// IoResult<Bytes> diff_bytes(ByteView old, ByteView neu, const DiffOptions& = {});
// IoResult<Bytes> patch_bytes(ByteView old, ByteView patch, const PatchOptions& = {});

}  // namespace bzdelta
