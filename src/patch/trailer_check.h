// The checks a checksum trailer asks for around the application of a patch.
//
// The trailer that counts lies right where the bzip2 stream ends, which is
// known only once the stream has been decoded; what follows it is never
// looked at. Before that, a well-formed trailer at the very end of the
// patch, right after bytes that can end a stream, is taken as the trailer
// to expect: the old file's size is checked against it at once, the old
// file hashed on the shared pool while the patch is applied, the new bytes
// hashed as they stream, and its new size is the total that progress
// reports count towards. When the stream then ends elsewhere, the trailer
// found there (or none) decides, and what the expectation skipped is done
// afterwards.
#pragma once

#include <bzdelta/bytes.h>

#include <cstdint>
#include <functional>
#include <optional>

#include "common/result.h"
#include "common/sha256.h"
#include "common/thread_pool.h"
#include "format/patch_trailer.h"

namespace bzdelta {

// "old file does not match the patch", "patched file does not match the
// patch", "patch checksum trailer is damaged": invalid data, with these
// messages.
IoError old_mismatch_error();
IoError new_mismatch_error();
IoError damaged_trailer_error();

// Bytes of a patch's end that expected_trailer() looks at: the trailer and
// the longest end of a bzip2 stream before it.
inline constexpr std::size_t kExpectationTail = kTrailerSize + 11;

// The trailer to expect from the last bytes of a patch (up to
// kExpectationTail of them matter): a well-formed trailer there, after
// bytes that can end a bzip2 stream; none otherwise.
std::optional<PatchTrailer> expected_trailer(ByteView patch_tail);
// The same for the patch file open at `fd`, read with positioned reads (the
// file offset is unchanged). A file that is not a regular file gives none.
std::optional<PatchTrailer> expected_trailer_in_file(int fd);

// What lies at `offset` of the patch file open at `fd` (positioned reads),
// where its stream ended.
IoResult<TrailerLookup> trailer_at(int fd, std::uint64_t offset);

// One application checked against the trailer that follows the stream.
class TrailerCheck {
 public:
  // Starts hashing `old` on `pool` when `expected` is set and the old
  // file's size agrees with it. `old` must outlive this object.
  TrailerCheck(std::optional<PatchTrailer> expected, ByteView old, ThreadPool& pool);
  ~TrailerCheck() { group_.wait(); }
  TrailerCheck(const TrailerCheck&) = delete;
  TrailerCheck& operator=(const TrailerCheck&) = delete;

  // The old file's size agrees with the expected trailer (true without one).
  bool old_size_ok() const { return !expected_ || old_.size() == expected_->old_size; }
  const std::optional<PatchTrailer>& expected() const { return expected_; }

  // The digest of the new bytes, asked for only when a trailer's new size
  // agrees with them.
  using NewDigest = std::function<IoResult<Sha256Digest>()>;

  // After the application, whose outcome is `applied` (`new_size` bytes
  // rebuilt). `found` is what lies where the stream ended, or nullopt when
  // the stream's own fault left its end unknown (the expected trailer then
  // stands in). Without a trailer the outcome is `applied`, unchecked. A
  // damaged trailer fails first; then the old file's mismatch wins over a
  // failure of the application (other than a cancellation), which wins over
  // the new bytes' mismatch.
  IoResult<void> finish(IoResult<void> applied, const std::optional<TrailerLookup>& found,
                        std::uint64_t new_size, const NewDigest& new_digest);
  // Whether the last finish() checked both files against a trailer.
  bool checked() const { return checked_; }

 private:
  std::optional<PatchTrailer> expected_;
  ByteView old_;
  bool old_hashing_ = false;  // old_hash_ is being taken on the pool
  Sha256Digest old_hash_{};
  bool checked_ = false;
  TaskGroup group_;
};

}  // namespace bzdelta
