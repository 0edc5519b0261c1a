/*
 * Recognises the checksum trailer of a patch and turns the outcome of applying that patch into a
 * checked one. Before decoding, the patch's last bytes may yield an expected trailer, which lets
 * TrailerCheck hash the old file on the pool in the meantime. Once the application is over,
 * finish() takes the trailer found at the stream's real end, or the expected one if that end is
 * unknown, and compares sizes and digests with it.
 */
#include "patch/trailer_check.h"

#include <array>
#include <new>

#include "bzip2/format.h"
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

std::optional<PatchTrailer> expected_trailer(ByteView patch_tail) {
  if (patch_tail.size() > kExpectationTail)
    patch_tail = patch_tail.subspan(patch_tail.size() - kExpectationTail);
  if (patch_tail.size() < kTrailerSize) return std::nullopt;
  // With a full tail this is 11, the bytes left before the trailer to judge the stream's end by; a
  // patch of exactly kTrailerSize bytes leaves 0.
  const std::size_t stream_end = patch_tail.size() - kTrailerSize;
  const TrailerLookup found = find_trailer(patch_tail.subspan(stream_end));
  if (found.state != TrailerLookup::State::kWellFormed) return std::nullopt;
  if (!bzip2::may_end_stream(patch_tail.data(), stream_end)) return std::nullopt;
  return found.trailer;
}

namespace {

// Up to `size` bytes of `fd` from `offset`, fewer where the file ends.
IoResult<std::size_t> read_fully_at(int fd, std::uint8_t* dst, std::size_t size,
                                    std::uint64_t offset) {
  std::size_t got = 0;
  while (got < size) {
    BZDELTA_ASSIGN_OR_RETURN(std::size_t n,
                             platform::read_at(fd, dst + got, size - got, offset + got));
    // A read may return less than asked, so only a read of 0 bytes counts as the end of the file.
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace

std::optional<PatchTrailer> expected_trailer_in_file(int fd) {
  const auto st = platform::status(fd);
  if (!st || st->kind != platform::FileKind::kRegular || st->size < kTrailerSize)
    return std::nullopt;
  std::array<std::uint8_t, kExpectationTail> tail{};
  const std::size_t want =
      st->size < tail.size() ? static_cast<std::size_t>(st->size) : tail.size();
  // For a file 4 bytes longer than a trailer, `want` is the whole size and the offset 0; `want`
  // never exceeds the size, so the subtraction cannot wrap.
  auto got = read_fully_at(fd, tail.data(), want, st->size - want);
  // A tail that cannot be read, or a file that shrank, sets no expectation:
  // the trailer is still looked for where the stream ends.
  if (!got || *got != want) return std::nullopt;
  return expected_trailer(ByteView(tail.data(), want));
}

IoResult<TrailerLookup> trailer_at(int fd, std::uint64_t offset) {
  TrailerBytes bytes{};
  BZDELTA_ASSIGN_OR_RETURN(std::size_t got, read_fully_at(fd, bytes.data(), bytes.size(), offset));
  return find_trailer(ByteView(bytes.data(), got));
}

TrailerCheck::TrailerCheck(std::optional<PatchTrailer> expected, ByteView old, ThreadPool& pool)
    : expected_(expected), old_(old), group_(pool) {
  if (!expected_ || !old_size_ok()) return;
  try {
    // The task writes old_hash_ through `this`, so the destructor waits for it and finish() must
    // wait before reading the digest.
    group_.run([this] { old_hash_ = sha256(old_); });
    old_hashing_ = true;
  } catch (const std::bad_alloc&) {
    // Hashed when the trailer is checked.
  }
}

IoResult<void> TrailerCheck::finish(IoResult<void> applied,
                                    const std::optional<TrailerLookup>& found,
                                    std::uint64_t new_size, const NewDigest& new_digest) {
  checked_ = false;
  if (!applied && applied.error().kind() == IoErrorKind::kCancelled) return applied;
  group_.wait();
  const PatchTrailer* trailer = nullptr;
  // What was found overrides the expectation, even when the two differ.
  if (found) {
    if (found->state == TrailerLookup::State::kAbsent) return applied;
    if (found->state == TrailerLookup::State::kDamaged) return Err(damaged_trailer_error());
    trailer = &found->trailer;
  } else if (expected_) {
    trailer = &*expected_;
  } else {
    return applied;
  }
  if (old_.size() != trailer->old_size) return Err(old_mismatch_error());
  // No task ran if no trailer was expected, its old size disagreed or the task could not be
  // started. Setting the flag lets a later call reuse the digest.
  if (!old_hashing_) {
    old_hash_ = sha256(old_);
    old_hashing_ = true;
  }
  if (old_hash_ != trailer->old_hash) return Err(old_mismatch_error());
  // Held back until here so that a wrong old file is reported as such, rather than as the failure
  // it may have caused.
  BZDELTA_TRY(std::move(applied));
  if (new_size != trailer->new_size) return Err(new_mismatch_error());
  BZDELTA_ASSIGN_OR_RETURN(const Sha256Digest digest, new_digest());
  if (digest != trailer->new_hash) return Err(new_mismatch_error());
  checked_ = true;
  return {};
}

}  // namespace bzdelta
