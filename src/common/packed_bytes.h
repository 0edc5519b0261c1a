// Bytes kept with their long runs of one byte value as (byte, length): the
// patch stream of files that barely differ is mostly runs of zeros, tens of
// MB that take a few bytes this way. The parallel compressor keeps each
// block's input so, and the diff keeps so the stream of a scan that it may
// still throw away.
#pragma once

#include <bzdelta/bytes.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace bzdelta {

class PackedBytes {
 public:
  // A window of kWindow equal bytes (windows counted from where each append
  // starts, or ends the run it continues) and the equal bytes after it are
  // kept as a run.
  static constexpr std::size_t kWindow = 64;

  // May throw std::bad_alloc; the input is then unchanged in size() but
  // may hold part of `bytes`: the caller drops it.
  void append(ByteView bytes);

  std::uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The memory held, about.
  std::size_t memory() const { return literal_.capacity() + runs_.capacity() * sizeof(Run); }
  void reserve(std::size_t literal_bytes) { literal_.reserve(literal_bytes); }

  // Calls fn(ByteView) with the bytes in order, in pieces; runs come through
  // `scratch`, filled with their byte. fn returns false to stop; for_each
  // then returns false.
  template <typename Fn>
  bool for_each(Bytes& scratch, Fn&& fn) const {
    std::size_t from = 0;
    for (const Run& r : runs_) {
      if (r.at > from && !fn(ByteView(literal_).subspan(from, r.at - from))) return false;
      from = r.at;
      for (std::uint64_t left = r.len; left > 0;) {
        const std::size_t k =
            static_cast<std::size_t>(std::min<std::uint64_t>(left, scratch.size()));
        std::fill(scratch.begin(), scratch.begin() + static_cast<std::ptrdiff_t>(k), r.byte);
        if (!fn(ByteView(scratch).first(k))) return false;
        left -= k;
      }
    }
    if (literal_.size() > from && !fn(ByteView(literal_).subspan(from))) return false;
    return true;
  }

 private:
  struct Run {
    std::size_t at;     // where in literal_ the run goes
    std::uint64_t len;  // bytes
    std::uint8_t byte;
  };
  void add_run(std::uint8_t byte, std::uint64_t len);

  Bytes literal_;
  std::vector<Run> runs_;
  std::uint64_t size_ = 0;
};

}  // namespace bzdelta
