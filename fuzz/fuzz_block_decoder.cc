// The block decoder against libbz2 on the first block of a bzip2 stream.
//
// The input is a stream (the seeds are small valid ones); its first block
// runs from the marker after the header to the next marker, or to the end
// of the input when no marker follows. libbz2 decodes that block alone as
// the parallel reader asks it to, the block decoder decodes it in pieces of
// a size the last input byte picks: the decoder must never accept a block
// that libbz2 rejects, and must give exactly libbz2's bytes when both
// accept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "tests/support/block_oracle.h"

using namespace bzdelta;
using namespace bzdelta::fuzz;

namespace {

// Against decompression bombs; a block decodes to under 46 MB anyway.
constexpr std::size_t kCap = std::size_t{16} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < bzip2::kHeaderBytes || !bzip2::is_stream_header(data)) return 0;
  const ByteView stream(data, size);
  const auto blocks = test::cut_blocks(stream, true);
  if (blocks.empty()) return 0;
  const std::uint8_t level = data[3];
  const std::size_t piece = std::size_t{1} + data[size - 1] * std::size_t{97};
  bool broken = false;
  const auto got = test::own_block(stream, blocks[0], level, &broken, piece, kCap);
  check(!broken, "a piece neither filled nor the last");
  if (!got) return 0;
  const auto want = test::libbz2_block(stream, blocks[0], level, kCap);
  check(want.has_value(), "accepted a block that libbz2 rejects");
  check(*got == *want, "bytes differ from libbz2's",
        std::to_string(got->size()) + " vs " + std::to_string(want->size()));
  // Into zeroed memory the same bytes, and stretches of zeros inside them.
  std::vector<ZeroStretch> zeros;
  const auto zeroed = test::own_block(stream, blocks[0], level, &broken, piece, kCap, &zeros);
  check(zeroed.has_value() && *zeroed == *want, "bytes into zeroed memory differ");
  std::uint64_t end = 0;
  for (const auto& z : zeros) {
    check(z.from >= end && z.len >= bzip2::BlockDecoder::kZeroStretch &&
              z.from + z.len <= zeroed->size(),
          "zero stretches out of order or place");
    for (std::uint64_t i = z.from; i < z.from + z.len; ++i)
      check((*zeroed)[i] == 0, "a zero stretch holds a byte that is not zero");
    end = z.from + z.len;
  }
  return 0;
}
