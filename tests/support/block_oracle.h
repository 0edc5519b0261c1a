// One block of a bzip2 stream decoded two ways, for the block decoder's
// differential test and fuzz target: by libbz2 as the parallel reader asks
// for it (the block alone in a one-block stream that must end exactly where
// the block's bits do), and by the block decoder. Header-only, so that the
// fuzz targets can use it without the test framework.
#pragma once

#include <bzlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bzip2/bits.h"
#include "bzip2/block_decoder.h"
#include "bzip2/blocks.h"
#include "bzip2/format.h"
#include "common/file_io.h"

namespace bzdelta::test {

// Where a block lies in a stream: its marker's first bit and its length up
// to the next marker.
struct BlockBits {
  std::uint64_t first_bit = 0;
  std::uint64_t bits = 0;
};

// The blocks of `stream` as the parallel reader cuts them: from the marker
// right after the header to each next marker. With `to_end`, a last block
// that no marker ends runs to the end of the data (a damaged stream).
inline std::vector<BlockBits> cut_blocks(ByteView stream, bool to_end = false) {
  std::vector<BlockBits> out;
  std::uint64_t at = bzip2::kHeaderBits;
  bzip2::Marker m;
  std::uint64_t resume = 0;
  if (stream.size() < bzip2::kHeaderBytes ||
      !bzip2::find_marker(stream.data(), stream.size(), at, &m, &resume) || m.bit != at || m.end)
    return out;
  for (;;) {
    if (!bzip2::find_marker(stream.data(), stream.size(), at + 1, &m, &resume)) {
      if (to_end) out.push_back({at, stream.size() * std::uint64_t{8} - at});
      return out;
    }
    out.push_back({at, m.bit - at});
    if (m.end) return out;
    at = m.bit;
  }
}

// libbz2's bytes for the block, or nullopt when it fails on it, ends its
// stream early or late, or gives more than `cap` bytes.
inline std::optional<Bytes> libbz2_block(ByteView data, BlockBits b, std::uint8_t level,
                                         std::size_t cap = std::size_t{64} << 20) {
  bzip2::BitWriter w;
  bzip2::put_header(w, level);
  w.append(data.data(), data.size(), b.first_bit, b.bits);
  const auto crc = static_cast<std::uint32_t>(
      bzip2::read_bits(data.data(), data.size(), b.first_bit + bzip2::kMagicBits, 32));
  bzip2::put_trailer(w, crc);
  Bytes in(w.whole_bytes().begin(), w.whole_bytes().end());
  bz_stream s{};
  if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return std::nullopt;
  Bytes out(std::min<std::size_t>(cap, std::size_t{1} << 20));
  s.next_in = reinterpret_cast<char*>(in.data());
  s.avail_in = static_cast<unsigned>(in.size());
  std::size_t produced = 0;
  int rc = BZ_OK;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    s.next_out = reinterpret_cast<char*>(out.data() + produced);
    s.avail_out = static_cast<unsigned>(out.size() - produced);
    rc = BZ2_bzDecompress(&s);
    produced = out.size() - s.avail_out;
    if (rc != BZ_OK) break;
    if (s.avail_out != 0 && s.avail_in == 0) break;  // wants more than the block
  }
  const bool ok = rc == BZ_STREAM_END && s.avail_in == 0;
  BZ2_bzDecompressEnd(&s);
  if (!ok) return std::nullopt;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(produced), out.end());
  return out;
}

// The block decoder's bytes for the block, taken in pieces of `piece` bytes
// (so that stopping and going on is covered), or nullopt when it refuses
// the block or gives more than `cap` bytes. `*broken` is set when a piece
// was neither filled nor the last one.
// With `zeros`, the output is produced into zeroed memory and the decoder's
// zero stretches are put there.
inline std::optional<Bytes> own_block(ByteView data, BlockBits b, std::uint8_t level, bool* broken,
                                      std::size_t piece = std::size_t{1} << 18,
                                      std::size_t cap = std::size_t{64} << 20,
                                      std::vector<ZeroStretch>* zeros = nullptr) {
  *broken = false;
  bzip2::BlockDecoder decoder;
  if (!decoder.start(data.data(), data.size(), b.first_bit, b.bits, level)) return std::nullopt;
  Bytes out;
  for (;;) {
    if (out.size() >= cap) return std::nullopt;
    const std::size_t at = out.size();
    out.resize(at + piece);
    bzip2::BlockDecoder::Step step;
    // resize() fills the new bytes with zeros.
    if (!decoder.produce(std::span<std::uint8_t>(out.data() + at, piece), &step, zeros != nullptr))
      return std::nullopt;
    out.resize(at + step.produced);
    if (step.ended) {
      if (zeros != nullptr) {
        const auto found = decoder.zero_stretches();
        zeros->assign(found.begin(), found.end());
      }
      return out;
    }
    if (step.produced != piece) {
      *broken = true;
      return std::nullopt;
    }
  }
}

// The block libbz2 codes from `data` (one block's worth), by the plain rule:
// each run of up to 255 equal bytes as itself, or as four of them and a
// count when it has four or more.
inline Bytes run_length_coded(ByteView data) {
  Bytes out;
  for (std::size_t i = 0; i < data.size();) {
    std::size_t len = 1;
    while (len < 255 && i + len < data.size() && data[i + len] == data[i]) ++len;
    out.insert(out.end(), std::min<std::size_t>(len, 4), data[i]);
    if (len >= 4) out.push_back(static_cast<std::uint8_t>(len - 4));
    i += len;
  }
  return out;
}

// Whether `s` is one shorter string repeated, by trying every period.
inline bool repeats_one_string(const Bytes& s) {
  for (std::size_t p = 1; p < s.size(); ++p)
    if (s.size() % p == 0 &&
        std::equal(s.begin() + static_cast<std::ptrdiff_t>(p), s.end(), s.begin()))
      return true;
  return false;
}

}  // namespace bzdelta::test
