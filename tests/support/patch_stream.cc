/*
 * Records what is written to a patch stream, splits such a stream into entries and rebuilds the
 * new file from them. Parsing checks every length against the whole stream first, so applying
 * works on complete entries and has only positions in the old file left to check.
 */
#include "support/patch_stream.h"

#include <algorithm>
#include <cerrno>

#include "format/patch_format.h"

namespace bzdelta::test {

IoResult<void> CaptureSink::write(ByteView data) {
  if (data.empty()) return {};
  ++writes;
  largest = std::max(largest, data.size());
  // `writes` already counts this call, so a `fail_at` of 0 refuses the first non-empty write. A
  // refused range still raises `largest` but adds no bytes.
  if (fail_at && writes > *fail_at) return Err(IoError::os(ENOSPC));
  bytes.insert(bytes.end(), data.begin(), data.end());
  return {};
}

std::optional<std::vector<StreamEntry>> parse_patch_stream_for_test(ByteView stream) {
  std::vector<StreamEntry> entries;
  std::size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < kControlRecordSize) return std::nullopt;
    StreamEntry e;
    e.diff_len = load_u64le(stream.data() + at);
    e.extra_len = load_u64le(stream.data() + at + 8);
    e.old_seek = decode_signed(stream.data() + at + 16);
    at += kControlRecordSize;
    // Comparing with what is left, instead of adding to `at`, cannot wrap for a length near 2^64.
    if (e.diff_len > stream.size() - at) return std::nullopt;
    e.diff.assign(stream.begin() + at, stream.begin() + at + e.diff_len);
    at += e.diff_len;
    if (e.extra_len > stream.size() - at) return std::nullopt;
    e.extra.assign(stream.begin() + at, stream.begin() + at + e.extra_len);
    at += e.extra_len;
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<Bytes> apply_patch_stream_for_test(ByteView old, ByteView stream) {
  auto entries = parse_patch_stream_for_test(stream);
  if (!entries) return std::nullopt;
  Bytes out;
  std::int64_t o = 0;
  const auto old_len = static_cast<std::int64_t>(old.size());
  for (const StreamEntry& e : *entries) {
    // `o` is within 0..old_len at the top of each round, so the difference is not negative and the
    // cast keeps its value.
    if (e.diff_len > static_cast<std::uint64_t>(old_len - o)) return std::nullopt;
    for (std::uint64_t i = 0; i < e.diff_len; ++i)
      out.push_back(static_cast<std::uint8_t>(old[o + i] + e.diff[i]));
    o += static_cast<std::int64_t>(e.diff_len);
    out.insert(out.end(), e.extra.begin(), e.extra.end());
    o += e.old_seek;
    if (o < 0 || o > old_len) return std::nullopt;
  }
  return out;
}

}  // namespace bzdelta::test
