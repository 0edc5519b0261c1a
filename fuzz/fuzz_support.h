// Helpers shared by the fuzz targets: readers over memory with chosen
// short-read and interruption patterns, a reader that caps the bytes it
// passes on (against decompression bombs), and an independent reference
// decoder of patch streams that the targets compare the engine against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "common/byte_stream.h"
#include "common/file_io.h"
#include "common/result.h"
#include "format/patch_format.h"

namespace bzdelta::fuzz {

// Ends the process with a message: libFuzzer records the input as a crash.
[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz check failed: %s %s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

inline void check(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) fail(what, detail);
}

// Consumes bytes from the front of the fuzz input; zeros once it runs out.
class InputCursor {
 public:
  InputCursor(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint16_t u16() {
    std::uint16_t lo = byte();
    return static_cast<std::uint16_t>(lo | (byte() << 8));
  }
  // The next `n` bytes, or fewer when the input ends first.
  ByteView take(std::size_t n) {
    n = std::min(n, size_ - pos_);
    ByteView out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  ByteView rest() { return take(size_ - pos_); }
  std::size_t remaining() const { return size_ - pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// Serves a byte range. `max_chunk` bounds each read (0: no bound); when
// `interrupt_every` is non-zero every that-many-th call fails with an
// interrupted error first, as a read hit by a signal would.
class MemoryReader final : public ByteReader {
 public:
  MemoryReader(ByteView data, std::size_t max_chunk, unsigned interrupt_every)
      : data_(data), max_chunk_(max_chunk), interrupt_every_(interrupt_every) {}

  IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) override {
    check(size > 0, "read of 0 bytes");
    check(!ended_, "read after the end was reported");
    ++calls_;
    if (interrupt_every_ != 0 && calls_ % (interrupt_every_ + 1) == 0)
      return Err(IoError::kind_only(IoErrorKind::kInterrupted));
    std::size_t n = std::min(size, data_.size() - pos_);
    if (max_chunk_ != 0) n = std::min(n, max_chunk_ + (calls_ % 3));
    if (n == 0) {
      ended_ = true;
      return std::size_t{0};
    }
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  std::size_t consumed() const { return pos_; }

 private:
  ByteView data_;
  std::size_t max_chunk_;
  unsigned interrupt_every_;
  std::size_t pos_ = 0;
  std::size_t calls_ = 0;
  bool ended_ = false;
};

// The error a CappedReader gives once its cap has been reached and more bytes
// are still coming.
inline IoError cap_error() {
  return IoError::with_message(IoErrorKind::kOther, "fuzz output cap reached");
}

// Passes on at most `cap` bytes of `inner`; past that, a read gives 0 if the
// inner stream has ended there and cap_error() otherwise. Also records what
// it passed on when `record` is set.
class CappedReader final : public ByteReader {
 public:
  CappedReader(ByteReader& inner, std::size_t cap, Bytes* record = nullptr)
      : inner_(inner), cap_(cap), record_(record) {}

  IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) override {
    if (passed_ == cap_) {
      std::uint8_t probe;
      auto got = inner_.read(&probe, 1);
      if (!got) return got;
      if (*got == 0) return std::size_t{0};
      return Err(cap_error());
    }
    auto got = inner_.read(dst, std::min(size, cap_ - passed_));
    if (got.ok()) {
      check(*got <= size, "reader returned more than asked");
      passed_ += *got;
      if (record_) record_->insert(record_->end(), dst, dst + *got);
    }
    return got;
  }

 private:
  ByteReader& inner_;
  std::size_t cap_;
  Bytes* record_;
  std::size_t passed_ = 0;
};

__extension__ typedef __int128 I128;
__extension__ typedef unsigned __int128 U128;

// What applying a patch stream must give: the new bytes, or the display text
// of the error.
struct Expected {
  std::optional<std::string> error;
  Bytes output;
};

// Applies `stream` to `old` by the rules of the patch format, written
// independently of the engine: whole-stream arithmetic in 128 bits, no
// buffers grown in place. `end_error` is what a read past the end of
// `stream` gives (nullopt: the stream ends cleanly there).
inline Expected reference_apply(ByteView old, ByteView stream,
                                const std::optional<std::string>& end_error) {
  Expected r;
  std::size_t pos = 0;
  U128 old_pos = 0;
  auto past_end = [&](const char* clean) {
    r.error = end_error ? *end_error : std::string(clean);
    return r;
  };
  for (;;) {
    if (pos == stream.size()) {
      if (end_error) return past_end("");
      return r;  // clean end at an entry boundary
    }
    if (stream.size() - pos < kControlRecordSize) return past_end("unexpected end of file");
    const std::uint8_t* rec = stream.data() + pos;
    pos += kControlRecordSize;
    U128 diff_len = load_u64le(rec);
    U128 extra_len = load_u64le(rec + 8);
    std::uint64_t seek_raw = load_u64le(rec + 16);
    I128 seek = static_cast<I128>(seek_raw & ~(std::uint64_t{1} << 63));
    if (seek_raw >> 63) seek = -seek;

    U128 total = diff_len + extra_len;
    if (total > UINT64_MAX) {
      r.error = "invalid data";
      return r;
    }
    if (total > stream.size() - pos) {
      r.output.insert(r.output.end(), stream.data() + pos, stream.data() + stream.size());
      return past_end("unexpected end of file");
    }
    U128 old_end = old_pos + diff_len;
    if (old_end > UINT64_MAX) {
      r.output.insert(r.output.end(), stream.data() + pos,
                      stream.data() + pos + static_cast<std::size_t>(total));
      r.error = "invalid data";
      return r;
    }
    if (old_end > old.size()) {
      r.output.insert(r.output.end(), stream.data() + pos,
                      stream.data() + pos + static_cast<std::size_t>(total));
      r.error = "unexpected end of file";
      return r;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(diff_len); ++i)
      r.output.push_back(
          static_cast<std::uint8_t>(stream[pos + i] + old[static_cast<std::size_t>(old_pos) + i]));
    pos += static_cast<std::size_t>(diff_len);
    r.output.insert(r.output.end(), stream.data() + pos,
                    stream.data() + pos + static_cast<std::size_t>(extra_len));
    pos += static_cast<std::size_t>(extra_len);
    I128 moved = static_cast<I128>(old_end) + seek;
    if (moved < 0 || moved > INT64_MAX) {
      r.error = "invalid data";
      return r;
    }
    old_pos = static_cast<U128>(moved);
  }
}

inline std::string describe(const IoResult<void>& r) { return r ? "ok" : r.error().display(); }
inline std::string describe(const std::optional<std::string>& e) { return e ? *e : "ok"; }

// A pseudo-random old file of `size` bytes with some repetition in it.
inline Bytes synthetic_old(std::size_t size, std::uint64_t seed) {
  Bytes out(size);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out[i] = static_cast<std::uint8_t>((x >> 32) % 7 == 0 ? 'a' : x);
  }
  return out;
}

}  // namespace bzdelta::fuzz
