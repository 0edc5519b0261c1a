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
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bzip2/block_encoder.h"
#include "bzip2/writer.h"
#include "fuzz/fuzz_support.h"
#include "tests/support/block_oracle.h"

using namespace bzdelta;
using namespace bzdelta::fuzz;

namespace {

// Long runs are the slowest input for libbz2's sort, the more so when it is
// instrumented: a content of this much keeps every input under a second.
constexpr std::size_t kMaxContent = std::size_t{3} << 19;

Bytes libbz2_stream(const Bytes& content) {
  const int fd = ::memfd_create("fuzz-encoder", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  {
    auto writer = Bzip2Writer::create(FileDescriptor(::dup(fd)));
    check(writer.ok(), "Bzip2Writer::create");
    check(writer->write(content).ok() && writer->finish().ok(), "serial compression failed");
  }
  Bytes out;
  check(::lseek(fd, 0, SEEK_SET) == 0, "lseek");
  std::uint8_t buf[65536];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf);
    check(n.ok(), "reading the memfd");
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  ::close(fd);
  return out;
}

// The block as libbz2 codes it, by the plain rule: each run of up to 255
// equal bytes, four of them and a count when it has four or more.
std::vector<std::uint8_t> run_coded(const Bytes& content) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < content.size();) {
    std::size_t len = 1;
    while (len < 255 && i + len < content.size() && content[i + len] == content[i]) ++len;
    for (std::size_t k = 0; k < std::min<std::size_t>(len, 4); ++k) out.push_back(content[i]);
    if (len >= 4) out.push_back(static_cast<std::uint8_t>(len - 4));
    i += len;
  }
  return out;
}

bool one_string_repeated(const std::vector<std::uint8_t>& s) {
  for (std::size_t p = 1; p < s.size(); ++p) {
    if (s.size() % p != 0) continue;
    bool same = true;
    for (std::size_t i = p; i < s.size() && same; ++i) same = s[i] == s[i - p];
    if (same) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  const std::uint8_t first = in.byte();
  const std::size_t prefix = first < 0xF0 ? std::size_t{first} * 64 : 899000 + in.u16() % 1100;
  Bytes content = synthetic_old(prefix, 7);
  for (std::size_t i = 3; i < content.size(); ++i)
    if (content[i] == content[i - 1] && content[i] == content[i - 2] && content[i] == content[i - 3])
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
    check(content.empty() || blocks != 1 || one_string_repeated(run_coded(content)),
          "left to libbz2 a block it takes");
  }
  return 0;
}
