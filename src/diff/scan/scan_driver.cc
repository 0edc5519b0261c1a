#include "diff/scan/scan_driver.h"

#include <algorithm>
#include <cstring>

#include "format/patch_format.h"

namespace bzdelta {

std::uint64_t match_length(ByteView a, ByteView b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

IoResult<void> EntryEmitter::emit(std::uint64_t cursor, Match match) {
  const std::uint64_t l = old_.size();
  const std::uint64_t n = new_.size();
  const std::uint64_t new_start = entry_new_start_;
  const std::uint64_t old_start = entry_old_start_;

  // Extend the previous match forward and the new one backward; the score
  // 2 * matches - length keeps runs of mostly equal bytes, and the strict
  // comparison the shortest of equally good lengths.
  std::uint64_t forward_len = 0;
  std::uint64_t backward_len = 0;
  if (loops_ == ScanLoops::kWordwise) {
    const std::uint64_t span = cursor - new_start;
    forward_len =
        scan_loops::best_extension<false>(old_.data() + old_start, new_.data() + new_start,
                                          std::min<std::uint64_t>(span, l - old_start));
    if (cursor < n) {
      backward_len = scan_loops::best_extension<true>(old_.data() + match.pos, new_.data() + cursor,
                                                      std::min<std::uint64_t>(span, match.pos));
    }
  } else {
    std::int64_t s = 0, best = 0;
    for (std::uint64_t i = 1; new_start + i - 1 < cursor && old_start + i - 1 < l; ++i) {
      if (old_[old_start + i - 1] == new_[new_start + i - 1]) ++s;
      const auto len = static_cast<std::int64_t>(i);
      if (2 * s - len > 2 * best - static_cast<std::int64_t>(forward_len)) {
        best = s;
        forward_len = i;
      }
    }
    if (cursor < n) {
      s = 0;
      best = 0;
      for (std::uint64_t i = 1; cursor >= new_start + i && match.pos >= i; ++i) {
        if (old_[match.pos - i] == new_[cursor - i]) ++s;
        const auto len = static_cast<std::int64_t>(i);
        if (2 * s - len > 2 * best - static_cast<std::int64_t>(backward_len)) {
          best = s;
          backward_len = i;
        }
      }
    }
  }

  // Where the two extensions overlap, give the overlap's first shift_len
  // bytes to the forward one: the prefix where the forward alignment is best
  // ahead of the backward one. The score is 32-bit and wraps like a plain
  // int32 would on two's complement hardware.
  if (new_start + forward_len > cursor - backward_len) {
    const std::uint64_t overlap_len = (new_start + forward_len) - (cursor - backward_len);
    std::int32_t s = 0, best = 0;
    std::uint64_t shift_len = 0;
    for (std::uint64_t i = 0; i < overlap_len; ++i) {
      const std::uint8_t b = new_[cursor - backward_len + i];
      if (b == old_[old_start + forward_len - overlap_len + i])
        s = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) + 1u);
      if (b == old_[match.pos - backward_len + i])
        s = static_cast<std::int32_t>(static_cast<std::uint32_t>(s) - 1u);
      if (s > best) {
        best = s;
        shift_len = i + 1;
      }
    }
    forward_len = forward_len + shift_len - overlap_len;
    backward_len -= shift_len;
  }

  const std::uint64_t extra_start = new_start + forward_len;
  const std::uint64_t extra_end = cursor - backward_len;
  const auto old_seek = static_cast<std::int64_t>(match.pos - backward_len) -
                        static_cast<std::int64_t>(old_start + forward_len);

  std::uint8_t control[kControlRecordSize];
  const SignedField fields[3] = {encode_signed(static_cast<std::int64_t>(forward_len)),
                                 encode_signed(static_cast<std::int64_t>(extra_end - extra_start)),
                                 encode_signed(old_seek)};
  for (int f = 0; f < 3; ++f) std::memcpy(control + 8 * f, fields[f].data(), 8);
  BZDELTA_TRY(sink_.write(ByteView(control, sizeof control)));

  for (std::uint64_t done = 0; done < forward_len;) {
    const std::uint64_t len = std::min<std::uint64_t>(forward_len - done, diff_chunk_);
    diff_.resize(len);
    // Plain pointers: a byte store through diff_ could otherwise alias the
    // views, and the loop would reload them on every byte.
    const std::uint8_t* from_new = new_.data() + new_start + done;
    const std::uint8_t* from_old = old_.data() + old_start + done;
    std::uint8_t* out = diff_.data();
    for (std::uint64_t i = 0; i < len; ++i)
      out[i] = static_cast<std::uint8_t>(from_new[i] - from_old[i]);
    BZDELTA_TRY(sink_.write(ByteView(diff_.data(), len)));
    done += len;
  }
  if (extra_end > extra_start) {
    BZDELTA_TRY(sink_.write(new_.subspan(extra_start, extra_end - extra_start)));
  }

  entry_new_start_ = cursor - backward_len;
  entry_old_start_ = match.pos - backward_len;
  prev_offset_ = static_cast<std::int64_t>(match.pos) - static_cast<std::int64_t>(cursor);
  return {};
}

}  // namespace bzdelta
