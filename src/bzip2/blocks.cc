#include "bzip2/blocks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "bzip2/format.h"

namespace bzdelta::bzip2 {

namespace {

// Coded symbols of a finished run of `len` equal bytes.
constexpr std::uint32_t run_symbols(std::uint32_t len) { return len < 4 ? len : 5; }

}  // namespace

std::size_t BlockCutter::take(ByteView data, bool* block_ended) {
  *block_ended = false;
  const std::uint8_t* p = data.data();
  const std::size_t n = data.size();
  std::size_t pos = 0;
  while (pos < n) {
    const std::uint32_t c = p[pos];
    if (c != run_byte_) {
      // This byte ends the run in progress; the symbols it adds may fill the
      // block, which then ends before this byte.
      symbols_ += run_symbols(run_len_);
      if (symbols_ >= kBlockFullSymbols) {
        // The next block starts with a run of this byte of length 0 that
        // the byte itself extends when it is passed again.
        run_byte_ = c;
        run_len_ = 0;
        ended_symbols_ = symbols_;
        symbols_ = 0;
        *block_ended = true;
        return pos;
      }
      run_byte_ = c;
      run_len_ = 1;
      ++pos;
      continue;
    }
    // Extend the run by every equal byte that follows, eight at a time
    // first.
    std::size_t end = pos + 1;
    const std::uint64_t eight = c * 0x0101010101010101ULL;
    for (std::uint64_t w; end + 8 <= n; end += 8) {
      std::memcpy(&w, p + end, 8);
      if (w != eight) break;
    }
    while (end < n && p[end] == c) ++end;
    while (pos < end) {
      if (run_len_ < 255) {
        const std::size_t k = std::min<std::size_t>(255 - run_len_, end - pos);
        run_len_ += static_cast<std::uint32_t>(k);
        pos += k;
        continue;
      }
      // A 256th equal byte ends a full run and starts a new one.
      symbols_ += 5;
      if (symbols_ >= kBlockFullSymbols) {
        run_len_ = 0;
        ended_symbols_ = symbols_;
        symbols_ = 0;
        *block_ended = true;
        return pos;
      }
      run_len_ = 1;
      ++pos;
    }
  }
  return n;
}

bool find_marker(const std::uint8_t* data, std::size_t size, std::uint64_t from_bit, Marker* found,
                 std::uint64_t* resume_bit) {
  const std::uint64_t total_bits = std::uint64_t{size} * 8;
  if (total_bits < kMagicBits || from_bit > total_bits - kMagicBits) {
    *resume_bit = from_bit;
    return false;
  }
  const std::uint64_t last = total_bits - kMagicBits;  // last start that fits
  // A marker starting at bit s of byte k - 1 covers all of bytes k and
  // k + 1, which then hold two values fixed by s. The tables mark, for each
  // byte value, the shifts s at which it can be byte k (first) and byte
  // k + 1 (second): bit s for the block marker, bit 8 + s for the end
  // marker. About one position in 4096 passes both, and only those are
  // compared in full. Byte k + 1 lies inside the data for every k scanned,
  // since any marker from byte k - 1 on still covers three bytes after it.
  struct Shifts {
    std::array<std::uint16_t, 256> first{}, second{};
  };
  static constexpr Shifts kShifts = [] {
    Shifts t;
    for (int sh = 0; sh < 8; ++sh) {
      t.first[(kBlockMagic >> (32 + sh)) & 0xFF] |= static_cast<std::uint16_t>(1u << sh);
      t.first[(kEndMagic >> (32 + sh)) & 0xFF] |= static_cast<std::uint16_t>(0x100u << sh);
      t.second[(kBlockMagic >> (24 + sh)) & 0xFF] |= static_cast<std::uint16_t>(1u << sh);
      t.second[(kEndMagic >> (24 + sh)) & 0xFF] |= static_cast<std::uint16_t>(0x100u << sh);
    }
    return t;
  }();
  const std::size_t first_k = static_cast<std::size_t>(from_bit / 8) + 1;
  const std::size_t last_k = static_cast<std::size_t>(last / 8) + 1;
  for (std::size_t k = first_k; k <= last_k; ++k) {
    const auto shifts =
        static_cast<std::uint16_t>(kShifts.first[data[k]] & kShifts.second[data[k + 1]]);
    if (shifts == 0) continue;
    for (int sh = 0; sh < 8; ++sh) {
      if ((shifts & (0x101u << sh)) == 0) continue;
      const std::uint64_t bit = std::uint64_t{k - 1} * 8 + sh;
      if (bit < from_bit || bit > last) continue;
      const std::uint64_t w = read_bits(data, size, bit, kMagicBits);
      if (w == kBlockMagic || w == kEndMagic) {
        found->bit = bit;
        found->end = w == kEndMagic;
        return true;
      }
    }
  }
  *resume_bit = last + 1;
  return false;
}

}  // namespace bzdelta::bzip2
