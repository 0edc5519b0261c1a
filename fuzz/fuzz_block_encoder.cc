// The block encoder against libbz2's serial writer on one input.
//
// Byte 0 gives the length of a pseudo-random prefix without runs: 64 times
// its value below 0xF0, else 899,000 plus the next two bytes modulo 1,100,
// around the block limit of 899,981 coded bytes (most inputs stay small, so
// that many run); after it the input spells runs: each pair of bytes
// is (byte value, length code), a code below 192 giving a run of code + 1
// bytes and a higher one a run of (code - 191) * 1024 bytes. Where the
// encoder gives a stream it must be libbz2's, byte for byte; it may give
// none only for an empty input, an input that libbz2 does not make into
// exactly one block, or one whose run-length coded block is one string
// repeated.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bzip2/block_encoder.h"
#include "bzip2/writer.h"
#include "common/stream_adapters.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/block_oracle.h"

using namespace bzdelta;
using namespace bzdelta::fuzz;

namespace {

// Long runs are the slowest input for libbz2's sort, the more so when it is
// instrumented: a content of this much keeps every input under a second.
constexpr std::size_t kMaxContent = std::size_t{3} << 19;

Bytes libbz2_stream(const Bytes& content) {
  Bytes out;
  auto writer = Bzip2Writer::create(std::make_unique<MemorySink>(out));
  check(writer.ok(), "Bzip2Writer::create");
  check(writer->write(content).ok() && writer->finish().ok(), "serial compression failed");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  const std::uint8_t first = in.byte();
  const std::size_t prefix = first < 0xF0 ? std::size_t{first} * 64 : 899000 + in.u16() % 1100;
  Bytes content = synthetic_old(prefix, 7);
  for (std::size_t i = 3; i < content.size(); ++i)
    if (content[i] == content[i - 1] && content[i] == content[i - 2] &&
        content[i] == content[i - 3])
      content[i] ^= 0x55;
  while (in.remaining() >= 2 && content.size() < kMaxContent) {
    const std::uint8_t value = in.byte();
    const std::uint8_t code = in.byte();
    const std::size_t len = code < 192 ? std::size_t{code} + 1 : std::size_t{code - 191u} << 10;
    content.insert(content.end(), len, value);
  }

  PackedBytes packed;
  packed.append(content);
  const std::optional<Bytes> got = bzip2::encode_one_block(packed);
  const Bytes want = libbz2_stream(content);
  const std::size_t blocks = test::cut_blocks(want).size();
  if (got) {
    check(blocks == 1, "encoded an input that libbz2 does not make one block");
    check(*got == want, "the stream differs from libbz2's",
          std::to_string(got->size()) + " vs " + std::to_string(want.size()) + " bytes");
  } else {
    check(
        content.empty() || blocks != 1 || test::repeats_one_string(test::run_length_coded(content)),
        "left to libbz2 a block it takes");
  }
  return 0;
}
