// The named bad patch files every path that applies a patch must reject,
// each with the error it must give: damage to the bzip2 layer, and patch
// streams that are cut short, overflow their counts or leave the old file.
//
// tests/hardening/bad_patches_test.cc runs each file through patch_files,
// patch_bytes, the serial reader with apply_patch and the parallel path;
// tests/patch/apply_patch_test.cc runs each bad stream through apply_patch
// and apply_patch_in_place, however it is cut into reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/file_io.h"

namespace bzdelta::test {

// The errors of a patch file whose bzip2 layer is at fault.
inline constexpr const char* kBzip2HeaderMissing = "bzip2: bz2 header missing";
inline constexpr const char* kBzip2InvalidData = "bzip2: invalid data";
inline constexpr const char* kEofInStream = "decompression not finished but EOF reached";
// The errors of a patch stream at fault.
inline constexpr const char* kUnexpectedEof = "unexpected end of file";
inline constexpr const char* kInvalidData = "invalid data";

struct BadPatch {
  const char* name;
  // Why the case is in the table: what is wrong with it.
  const char* reason;
  // The old file the patch is applied to.
  Bytes old;
  // The patch stream, when the fault is in it; the file is then that stream
  // compressed whole. Empty for damage to the bzip2 layer.
  std::optional<Bytes> stream;
  // The whole patch file.
  Bytes file;
  // The display text of the failure.
  const char* error;
  // Where a reader of the stream must stop, when that matters.
  std::optional<std::size_t> stops_at;

  // "name: reason", for traces.
  std::string label() const { return std::string(name) + ": " + reason; }
};

std::vector<BadPatch> bad_patches();

}  // namespace bzdelta::test
