// Test-only helpers for raw (uncompressed) patch streams: a sink that keeps
// every byte written, a parser into entries, and a small reference applier
// that follows the meaning of an entry literally.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/byte_stream.h"
#include "common/file_io.h"

namespace bzdelta::test {

// Keeps everything written, in order; can be told to fail the k-th write.
class CaptureSink : public ByteSink {
 public:
  IoResult<void> write(ByteView bytes) override;

  Bytes bytes;
  std::size_t writes = 0;   // calls with a non-empty range, failed ones too
  std::size_t largest = 0;  // the longest range written
  // When set, the write with this (0-based) number among the non-empty ones
  // fails with ENOSPC and so does every later one.
  std::optional<std::size_t> fail_at;
};

struct StreamEntry {
  std::uint64_t diff_len = 0;
  std::uint64_t extra_len = 0;
  std::int64_t old_seek = 0;
  Bytes diff;
  Bytes extra;
  friend bool operator==(const StreamEntry&, const StreamEntry&) = default;
};

// Splits a patch stream into entries; nullopt when it ends inside an entry.
std::optional<std::vector<StreamEntry>> parse_patch_stream_for_test(ByteView stream);

// Rebuilds the new file from `old` and a patch stream; nullopt when the
// stream is truncated, a diff region leaves the old file, or the old
// position leaves 0 ..= old length.
std::optional<Bytes> apply_patch_stream_for_test(ByteView old, ByteView stream);

}  // namespace bzdelta::test
