// The checks a checksum trailer asks for around the application of a patch:
// the old file's size before anything else, its SHA-256 while the patch is
// applied (on the shared pool), and the rebuilt bytes' size and SHA-256
// before anything is written.
#pragma once

#include <bzdelta/bytes.h>

#include <optional>
#include <span>

#include "common/patch_trailer.h"
#include "common/result.h"
#include "common/thread_pool.h"

namespace bzdelta {

// "old file does not match the patch", "patched file does not match the
// patch", "patch checksum trailer is damaged": invalid data, with these
// messages.
IoError old_mismatch_error();
IoError new_mismatch_error();
IoError damaged_trailer_error();

// The trailer at the end of a patch held in memory: none, or the trailer;
// a damaged one fails.
IoResult<std::optional<PatchTrailer>> trailer_in(ByteView patch);
// The same for a patch file open at `fd`, read with positioned reads (the
// file offset is unchanged). A file that is not a regular file has none.
IoResult<std::optional<PatchTrailer>> trailer_in_file(int fd);

// One application checked against a trailer (or, without one, not checked).
class TrailerCheck {
 public:
  // Checks the old file's size at once, then starts hashing it on `pool`.
  // `old` must outlive this object.
  TrailerCheck(std::optional<PatchTrailer> trailer, ByteView old, ThreadPool& pool);
  ~TrailerCheck() { group_.wait(); }
  TrailerCheck(const TrailerCheck&) = delete;
  TrailerCheck& operator=(const TrailerCheck&) = delete;

  // The old file's size agrees (always true without a trailer).
  bool old_size_ok() const { return !trailer_ || old_.size() == trailer_->old_size; }

  // After the application, whose outcome is `applied`: the old file's
  // mismatch wins over a failure of the application (other than a
  // cancellation), which wins over the new bytes' mismatch.
  IoResult<void> finish(IoResult<void> applied, std::span<const ByteView> rebuilt);

 private:
  std::optional<PatchTrailer> trailer_;
  ByteView old_;
  Sha256Digest old_hash_{};
  TaskGroup group_;
};

}  // namespace bzdelta
