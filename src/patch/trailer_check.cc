/*
 * Finds a patch's checksum trailer and holds one application of the patch to it. Both lookups end
 * in find_trailer, whose three states become no trailer, a trailer or an error. TrailerCheck
 * starts hashing the old bytes on the pool when it is constructed, so that this runs beside the
 * patching, and finish joins that job before it judges the outcome.
 */
#include "patch/trailer_check.h"

#include <new>

#include "common/platform/platform.h"

namespace bzdelta {

IoError old_mismatch_error() {
  return IoError::with_message(IoErrorKind::kInvalidData, "old file does not match the patch");
}

IoError new_mismatch_error() {
  return IoError::with_message(IoErrorKind::kInvalidData, "patched file does not match the patch");
}

IoError damaged_trailer_error() {
  return IoError::with_message(IoErrorKind::kInvalidData, "patch checksum trailer is damaged");
}

IoResult<std::optional<PatchTrailer>> trailer_in(ByteView patch) {
  const TrailerLookup found = find_trailer(patch);
  switch (found.state) {
    case TrailerLookup::State::kAbsent: return std::optional<PatchTrailer>();
    case TrailerLookup::State::kWellFormed: return std::optional<PatchTrailer>(found.trailer);
    case TrailerLookup::State::kDamaged: break;
  }
  return Err(damaged_trailer_error());
}

IoResult<std::optional<PatchTrailer>> trailer_in_file(int fd) {
  const auto st = platform::status(fd);
  // A status call that fails also counts as no trailer, not as an error.
  if (!st || st->kind != platform::FileKind::kRegular) return std::optional<PatchTrailer>();
  TrailerBytes tail{};
  const std::size_t want =
      st->size < kTrailerSize ? static_cast<std::size_t>(st->size) : kTrailerSize;
  std::size_t got = 0;
  while (got < want) {
    // A short read resumes where it stopped. A file smaller than a trailer is read whole, from
    // offset 0.
    BZ_ASSIGN_OR_RETURN(
        std::size_t n, platform::read_at(fd, tail.data() + got, want - got, st->size - want + got));
    if (n == 0) break;  // shrunk meanwhile: what was read is the tail
    got += n;
  }
  return trailer_in(ByteView(tail.data(), got));
}

TrailerCheck::TrailerCheck(std::optional<PatchTrailer> trailer, ByteView old, ThreadPool& pool)
    : trailer_(trailer), old_(old), group_(pool) {
  if (!trailer_ || !old_size_ok()) return;
  try {
    group_.run([this] { old_hash_ = sha256(old_); });
  } catch (const std::bad_alloc&) {
    // If run throws for lack of memory, the hash is computed here on the calling thread.
    old_hash_ = sha256(old_);
  }
}

IoResult<void> TrailerCheck::finish(IoResult<void> applied, std::span<const ByteView> rebuilt) {
  if (!trailer_) return applied;
  if (!applied && applied.error().kind() == IoErrorKind::kCancelled) return applied;
  // The pool's job writes old_hash_, so it may be read only after this wait.
  group_.wait();
  if (!old_size_ok() || old_hash_ != trailer_->old_hash) return Err(old_mismatch_error());
  BZ_TRY(std::move(applied));
  std::uint64_t size = 0;
  // The summed size is compared first, so a wrong length fails without hashing.
  for (ByteView piece : rebuilt) size += piece.size();
  if (size != trailer_->new_size) return Err(new_mismatch_error());
  Sha256 hash;
  for (ByteView piece : rebuilt) hash.update(piece);
  if (hash.finish() != trailer_->new_hash) return Err(new_mismatch_error());
  return {};
}

}  // namespace bzdelta
