#include "patch/apply_patch.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>

#include "common/call_context.h"
#include "common/growable_bytes.h"
#include "format/patch_format.h"

namespace bzdelta {

namespace {

// The first allocation of an empty buffer; later ones double.
constexpr std::size_t kMinimumGrowth = std::size_t{64} << 10;

// One read that repeats interruptions.
IoResult<std::size_t> read_retrying(ByteReader& reader, std::uint8_t* dst, std::size_t size) {
  for (;;) {
    auto got = reader.read(dst, size);
    if (got.ok() || !got.error().is_interrupted()) return got;
  }
}

// Reads the next control record. Returns false at a clean end of the stream
// (nothing of a record read), an error when it ends inside one.
IoResult<bool> read_control(ByteReader& reader, std::uint8_t (&record)[kControlRecordSize]) {
  std::size_t have = 0;
  while (have < kControlRecordSize) {
    BZDELTA_ASSIGN_OR_RETURN(auto got,
                             read_retrying(reader, record + have, kControlRecordSize - have));
    if (got == 0) {
      if (have == 0) return false;
      return Err(IoError::unexpected_eof());
    }
    have += got;
  }
  return true;
}

// dst[i] += src[i] modulo 256. The ranges never overlap (one is the old data,
// the other the new buffer); saying so lets the loops vectorise. The inner
// loop of fixed width turns into vector adds even where the compiler's cost
// model refuses loops that need a scalar tail (GCC at -O2).
[[gnu::noinline]] void add_bytes(std::uint8_t* __restrict dst, const std::uint8_t* __restrict src,
                                 std::size_t n) {
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  for (; n - i >= kBlock; i += kBlock) {
    for (std::size_t j = 0; j < kBlock; ++j)
      dst[i + j] = static_cast<std::uint8_t>(dst[i + j] + src[i + j]);
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(dst[i] + src[i]);
}

// The destinations of apply_patch. Each hands out room for the next bytes
// of the new file with room(wanted) (at least 1 byte, or an error) and is
// told with commit(n) how many of them were filled; `wanted` is how many
// more are coming, at most.

// A vector: only the bytes about to be read into are initialised, and the
// capacity doubles when it is used up, so it stays within about twice the
// bytes that have arrived, whatever the counts of the control records say.
class VectorOutput {
 public:
  explicit VectorOutput(Bytes& out) : out_(out) {}
  IoResult<std::span<std::uint8_t>> room(std::uint64_t wanted) {
    len_ = out_.size();
    try {
      if (len_ == out_.capacity()) {
        std::size_t cap = out_.capacity();
        std::size_t grown =
            cap > out_.max_size() / 2 ? out_.max_size() : std::max(cap * 2, cap + kMinimumGrowth);
        if (grown == cap) return Err(IoError::out_of_memory());
        out_.reserve(grown);
      }
      const std::size_t room = out_.capacity() - len_;
      out_.resize(len_ + static_cast<std::size_t>(std::min<std::uint64_t>(room, wanted)));
    } catch (const std::bad_alloc&) {
      return Err(IoError::out_of_memory());
    } catch (const std::length_error&) {
      return Err(IoError::out_of_memory());
    }
    return std::span<std::uint8_t>(out_.data() + len_, out_.size() - len_);
  }
  void commit(std::size_t n) { out_.resize(len_ + n); }
  IoResult<void> finish() { return {}; }

 private:
  Bytes& out_;
  std::size_t len_ = 0;
};

// A GrowableBytes: reads go straight into the capacity, which doubles when
// it is used up; nothing is ever zero-filled.
class GrowableOutput {
 public:
  explicit GrowableOutput(GrowableBytes& out) : out_(out) {}
  IoResult<std::span<std::uint8_t>> room(std::uint64_t) {
    const std::size_t cap = out_.capacity();
    if (out_.size() == cap) {
      if (cap > std::numeric_limits<std::size_t>::max() / 2 ||
          !out_.reserve(std::max(cap * 2, cap + kMinimumGrowth)))
        return Err(IoError::out_of_memory());
    }
    return std::span<std::uint8_t>(out_.data() + out_.size(), out_.capacity() - out_.size());
  }
  void commit(std::size_t n) { out_.set_size(out_.size() + n); }
  IoResult<void> finish() { return {}; }

 private:
  GrowableBytes& out_;
};

// A sink, through a buffer of its own that is handed on whenever it fills:
// the memory does not grow with the new file.
class SinkOutput {
 public:
  SinkOutput(ByteSink& sink, std::span<std::uint8_t> buffer) : sink_(sink), buffer_(buffer) {}
  IoResult<std::span<std::uint8_t>> room(std::uint64_t) {
    if (fill_ == buffer_.size()) BZDELTA_TRY(finish());
    return buffer_.subspan(fill_);
  }
  void commit(std::size_t n) { fill_ += n; }
  // Hands on what the buffer holds.
  IoResult<void> finish() {
    const std::size_t n = std::exchange(fill_, 0);
    return sink_.write(ByteView(buffer_.data(), n));
  }

 private:
  ByteSink& sink_;
  std::span<std::uint8_t> buffer_;
  std::size_t fill_ = 0;
};

// Counts the new bytes rebuilt for a progress meter, if any.
struct Produced {
  ProgressMeter* meter;
  std::uint64_t bytes = 0;
  IoResult<void> add(std::size_t n) {
    bytes += n;
    if (meter != nullptr && !meter->report(bytes)) return Err(cancelled_error());
    return {};
  }
};

// Appends exactly `total` bytes of the stream to `out`, adding add[i] to
// each when `add` is set.
template <class Output>
IoResult<void> append_from_stream(ByteReader& reader, Output& out, std::uint64_t total,
                                  const std::uint8_t* add, Produced& produced) {
  while (total > 0) {
    BZ_RETURN_IF_CANCELLED();
    BZDELTA_ASSIGN_OR_RETURN(auto room, out.room(total));
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), total));
    auto got = read_retrying(reader, room.data(), size);
    if (!got || *got == 0) {
      out.commit(0);
      if (!got) return Err(std::move(got).error());
      return Err(IoError::unexpected_eof());
    }
    if (add != nullptr) {
      add_bytes(room.data(), add, *got);
      add += *got;
    }
    out.commit(*got);
    total -= *got;
    BZDELTA_TRY(produced.add(*got));
  }
  return {};
}

// The three fields of a control record, with the sum of the two counts;
// "invalid data" when that sum overflows.
struct Control {
  std::uint64_t diff_len;
  std::uint64_t extra_len;
  std::int64_t old_seek;
  std::uint64_t total;
};

IoResult<Control> decode_control(const std::uint8_t (&record)[kControlRecordSize]) {
  Control c{load_u64le(record), load_u64le(record + 8), decode_signed(record + 16), 0};
  if (__builtin_add_overflow(c.diff_len, c.extra_len, &c.total))
    return Err(IoError::invalid_data());
  return c;
}

// The end of the entry's old range, which must lie inside the old data.
IoResult<std::uint64_t> old_range_end(std::uint64_t old_pos, std::uint64_t diff_len,
                                      std::uint64_t old_size) {
  std::uint64_t old_end;
  if (__builtin_add_overflow(old_pos, diff_len, &old_end)) return Err(IoError::invalid_data());
  if (old_end > old_size) return Err(IoError::unexpected_eof());
  return old_end;
}

// The old position after the entry; old_end <= the old data's length, which
// is below 2^63.
IoResult<std::uint64_t> seek_old(std::uint64_t old_end, std::int64_t old_seek) {
  std::int64_t moved;
  if (__builtin_add_overflow(static_cast<std::int64_t>(old_end), old_seek, &moved) || moved < 0)
    return Err(IoError::invalid_data());
  return static_cast<std::uint64_t>(moved);
}

template <class Output>
IoResult<void> apply_into(ByteView old, ByteReader& reader, Output& out, ProgressMeter* progress) {
  Produced produced{progress};
  std::uint64_t old_pos = 0;
  std::uint8_t record[kControlRecordSize];
  for (;;) {
    BZ_RETURN_IF_CANCELLED();
    BZDELTA_ASSIGN_OR_RETURN(auto more, read_control(reader, record));
    if (!more) return out.finish();

    BZDELTA_ASSIGN_OR_RETURN(auto control, decode_control(record));
    const Control c = control;

    // The old range is checked only after the entry's bytes have arrived;
    // when it is valid the old bytes are added as the diff bytes arrive.
    std::uint64_t end;
    const bool old_range_ok =
        !__builtin_add_overflow(old_pos, c.diff_len, &end) && end <= old.size();
    BZDELTA_TRY(append_from_stream(reader, out, c.diff_len,
                                   old_range_ok ? old.data() + old_pos : nullptr, produced));
    BZDELTA_TRY(append_from_stream(reader, out, c.extra_len, nullptr, produced));

    BZDELTA_ASSIGN_OR_RETURN(auto old_end, old_range_end(old_pos, c.diff_len, old.size()));

    BZDELTA_ASSIGN_OR_RETURN(auto moved, seek_old(old_end, c.old_seek));
    old_pos = moved;
  }
}

// dst[i] = src[i] + add[i] modulo 256, front to back, where dst may lie at
// or before src in the same buffer (bytes move towards the front). Each
// piece is loaded whole before it is stored, so an overlap never reads a
// byte already overwritten.
void move_adding(std::uint8_t* dst, const std::uint8_t* src, const std::uint8_t* add,
                 std::size_t n) {
  constexpr std::size_t kBlock = 32;
  std::size_t i = 0;
  for (; n - i >= kBlock; i += kBlock) {
    std::uint8_t piece[kBlock];
    std::memcpy(piece, src + i, kBlock);
    for (std::size_t j = 0; j < kBlock; ++j)
      piece[j] = static_cast<std::uint8_t>(piece[j] + add[i + j]);
    std::memcpy(dst + i, piece, kBlock);
  }
  for (; i < n; ++i) dst[i] = static_cast<std::uint8_t>(src[i] + add[i]);
}

// The stream position of apply_patch_in_place: the chunk being read, the
// next byte to read in it and where the next byte of the new file goes in
// it, and the pieces of the new file so far (the last chunk piece still
// growing from piece_from_).
class ChunkCursor {
 public:
  ChunkCursor(ChunkSource& source, std::vector<ByteView>& pieces, ProgressMeter* progress)
      : source_(source), pieces_(pieces), produced_{progress} {}

  // Reads the next control record: false at a clean end of the stream.
  IoResult<bool> read_control(std::uint8_t (&record)[kControlRecordSize]) {
    std::size_t have = 0;
    while (have < kControlRecordSize) {
      BZDELTA_ASSIGN_OR_RETURN(auto more, available());
      if (more == 0) {
        if (have == 0) return false;
        return Err(IoError::unexpected_eof());
      }
      const std::size_t n = std::min(kControlRecordSize - have, more);
      std::memcpy(record + have, chunk_.data() + pos_, n);
      pos_ += n;
      have += n;
    }
    return true;
  }

  // Moves the next `count` bytes of the stream to the new file, adding
  // `add[i]` to each when `add` is set. Where those bytes lie in a zero
  // stretch of the chunk, the new bytes are add's own: they become a piece
  // of their own, and the stretch is not read.
  IoResult<void> take(std::uint64_t count, const std::uint8_t* add) {
    while (count > 0) {
      BZDELTA_ASSIGN_OR_RETURN(auto more, available());
      if (more == 0) return Err(IoError::unexpected_eof());
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, more));
      if (add != nullptr) {
        const std::size_t zeros = zeros_at(n);
        if (zeros >= kLeastOldPiece) {
          BZDELTA_TRY(close_piece());
          BZDELTA_TRY(add_piece(ByteView(add, zeros)));
          add += zeros;
          pos_ += zeros;
          count -= zeros;
          BZDELTA_TRY(produced_.add(zeros));
          continue;
        }
        n = std::min(n, until_stretch(n));
      }
      std::uint8_t* dst = chunk_.data() + written_;
      const std::uint8_t* src = chunk_.data() + pos_;
      if (add != nullptr) {
        move_adding(dst, src, add, n);
        add += n;
      } else if (dst != src) {
        std::memmove(dst, src, n);
      }
      written_ += n;
      pos_ += n;
      count -= n;
      BZDELTA_TRY(produced_.add(n));
    }
    return {};
  }

  // Closes the last chunk piece at the end of the stream.
  IoResult<void> finish() { return close_piece(); }

 private:
  // Diff bytes in a zero stretch become old bytes only this many at least:
  // fewer are not worth a piece.
  static constexpr std::size_t kLeastOldPiece = 4096;

  IoResult<void> add_piece(ByteView piece) {
    if (!pieces_.empty() && pieces_.back().data() + pieces_.back().size() == piece.data()) {
      pieces_.back() = ByteView(pieces_.back().data(), pieces_.back().size() + piece.size());
      return {};
    }
    try {
      pieces_.push_back(piece);
    } catch (const std::bad_alloc&) {
      return Err(IoError::out_of_memory());
    }
    return {};
  }
  IoResult<void> close_piece() {
    if (written_ > piece_from_)
      BZDELTA_TRY(add_piece(ByteView(chunk_.data() + piece_from_, written_ - piece_from_)));
    piece_from_ = written_;
    return {};
  }

  // How many of the next `n` bytes, from pos_, lie in a zero stretch.
  std::size_t zeros_at(std::size_t n) {
    while (zi_ < zeros_.size() && zeros_[zi_].from + zeros_[zi_].len <= pos_) ++zi_;
    if (zi_ == zeros_.size() || zeros_[zi_].from > pos_) return 0;
    return static_cast<std::size_t>(
        std::min<std::uint64_t>(n, zeros_[zi_].from + zeros_[zi_].len - pos_));
  }
  // How many of the next `n` bytes come before the next zero stretch.
  std::size_t until_stretch(std::size_t n) const {
    std::size_t i = zi_;
    if (i < zeros_.size() && zeros_[i].from <= pos_) ++i;
    if (i == zeros_.size()) return n;
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, zeros_[i].from - pos_));
  }

  // Bytes left in the current chunk, after moving to the next one when it
  // is used up; 0 at the end of the stream, after which nothing is asked.
  IoResult<std::size_t> available() {
    while (pos_ == chunk_.size()) {
      BZ_RETURN_IF_CANCELLED();
      if (ended_) return std::size_t{0};
      if (!chunk_.empty() && !released_) {
        BZDELTA_TRY(close_piece());
        source_.done(written_);
        released_ = true;
      }
      auto got = source_.next();
      if (!got) {
        if (got.error().is_interrupted()) continue;
        return Err(std::move(got).error());
      }
      if (got->empty()) {
        ended_ = true;
        return std::size_t{0};
      }
      chunk_ = *got;
      zeros_ = source_.zeros();
      zi_ = 0;
      pos_ = 0;
      written_ = 0;
      piece_from_ = 0;
      released_ = false;
    }
    return chunk_.size() - pos_;
  }

  ChunkSource& source_;
  std::vector<ByteView>& pieces_;
  std::span<std::uint8_t> chunk_;
  std::span<const ZeroStretch> zeros_;  // of chunk_
  std::size_t zi_ = 0;                  // first that may lie ahead
  std::size_t pos_ = 0;
  std::size_t written_ = 0;     // new bytes rebuilt in chunk_
  std::size_t piece_from_ = 0;  // where the piece being rebuilt began
  bool released_ = false;       // done() told of chunk_
  bool ended_ = false;
  Produced produced_;
};

}  // namespace

IoResult<void> apply_patch(ByteView old, ByteReader& reader, Bytes& out, ProgressMeter* progress) {
  VectorOutput output(out);
  return apply_into(old, reader, output, progress);
}

IoResult<void> apply_patch(ByteView old, ByteReader& reader, GrowableBytes& out,
                           ProgressMeter* progress) {
  GrowableOutput output(out);
  return apply_into(old, reader, output, progress);
}

IoResult<void> apply_patch(ByteView old, ByteReader& reader, ByteSink& out,
                           ProgressMeter* progress) {
  constexpr std::size_t kBuffer = std::size_t{1} << 20;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kBuffer]);
  if (!buffer) return Err(IoError::out_of_memory());
  SinkOutput output(out, std::span<std::uint8_t>(buffer.get(), kBuffer));
  return apply_into(old, reader, output, progress);
}

IoResult<void> apply_patch_in_place(ByteView old, ChunkSource& source,
                                    std::vector<ByteView>& pieces, ProgressMeter* progress) {
  pieces.clear();
  ChunkCursor cursor(source, pieces, progress);
  std::uint64_t old_pos = 0;
  std::uint8_t record[kControlRecordSize];
  for (;;) {
    BZ_RETURN_IF_CANCELLED();
    BZDELTA_ASSIGN_OR_RETURN(auto more, cursor.read_control(record));
    if (!more) return cursor.finish();

    BZDELTA_ASSIGN_OR_RETURN(auto control, decode_control(record));
    const auto [diff_len, extra_len, old_seek, total] = control;

    // The old range is checked only after the entry's bytes have arrived,
    // as apply_patch does; when it is valid the old bytes are added while
    // the diff bytes move, in the same pass.
    std::uint64_t old_end;
    const bool old_range_ok =
        !__builtin_add_overflow(old_pos, diff_len, &old_end) && old_end <= old.size();
    BZDELTA_TRY(cursor.take(diff_len, old_range_ok ? old.data() + old_pos : nullptr));
    BZDELTA_TRY(cursor.take(extra_len, nullptr));

    BZDELTA_ASSIGN_OR_RETURN(auto checked_end, old_range_end(old_pos, diff_len, old.size()));

    BZDELTA_ASSIGN_OR_RETURN(auto moved, seek_old(checked_end, old_seek));
    old_pos = moved;
  }
}

}  // namespace bzdelta
