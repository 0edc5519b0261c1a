#include "common/packed_bytes.h"

#include <cstring>

namespace bzdelta {

namespace {

// Whether the kWindow bytes at p are all p[0].
bool uniform(const std::uint8_t* p) {
  const std::uint64_t eight = p[0] * 0x0101010101010101ULL;
  std::uint64_t diff = 0;
  for (std::size_t i = 0; i < PackedBytes::kWindow; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    diff |= w ^ eight;
  }
  return diff == 0;
}

// The end of the bytes equal to c from p[from] on, p holding n bytes:
// eight at a time first.
std::size_t run_end(const std::uint8_t* p, std::size_t from, std::size_t n, std::uint8_t c) {
  const std::uint64_t eight = c * 0x0101010101010101ULL;
  std::size_t e = from;
  for (std::uint64_t w; e + 8 <= n; e += 8) {
    std::memcpy(&w, p + e, 8);
    if (w != eight) break;
  }
  while (e < n && p[e] == c) ++e;
  return e;
}

}  // namespace

void PackedBytes::add_run(std::uint8_t byte, std::uint64_t len) {
  if (!runs_.empty() && runs_.back().at == literal_.size() && runs_.back().byte == byte) {
    runs_.back().len += len;
  } else {
    runs_.push_back(Run{literal_.size(), len, byte});
  }
}

void PackedBytes::append(ByteView bytes) {
  const std::uint8_t* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // A run in progress goes on over the bytes that continue it.
  if (!runs_.empty() && runs_.back().at == literal_.size()) {
    const std::size_t e = run_end(p, 0, n, runs_.back().byte);
    if (e > 0) {
      runs_.back().len += e;
      size_ += e;
      i = e;
    }
  }
  std::size_t literal_from = i;
  for (; i + kWindow <= n; i += kWindow) {
    if (!uniform(p + i)) continue;
    // A window of one byte value, and the equal bytes after it.
    const std::size_t e = run_end(p, i + kWindow, n, p[i]);
    literal_.insert(literal_.end(), p + literal_from, p + i);
    add_run(p[i], e - i);
    size_ += (i - literal_from) + (e - i);
    literal_from = e;
    i = e - kWindow;  // the loop steps on to e
  }
  literal_.insert(literal_.end(), p + literal_from, p + n);
  size_ += n - literal_from;
}

}  // namespace bzdelta
