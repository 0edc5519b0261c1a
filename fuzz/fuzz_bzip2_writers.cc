// The parallel bzip2 writer against libbz2's own serial stream, around the
// first block cut.
//
// The content is a fixed run-free prefix of 899,000 bytes, which brings the
// compressor within 981 coded symbols of its block limit, followed by a tail
// that the input spells as runs: each pair of input bytes after the first
// two is (byte value, run length - 1). So the fuzzer decides how runs meet
// the cut, and whether the stream ends right at it. Bytes 0-1 pick how the
// content is divided into write calls. Both writers must give the same
// bytes, and those bytes must decompress to the content.
#include <bzlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bzip2/parallel_writer.h"
#include "bzip2/writer.h"
#include "common/thread_pool.h"
#include "fuzz/fuzz_support.h"

using namespace bzdelta;
using namespace bzdelta::fuzz;

namespace {

constexpr std::size_t kPrefix = 899000;

// Pseudo-random bytes with no four equal in a row, so each is one symbol.
const Bytes& prefix() {
  static const Bytes bytes = [] {
    Bytes b = synthetic_old(kPrefix, 99);
    for (std::size_t i = 3; i < b.size(); ++i)
      if (b[i] == b[i - 1] && b[i] == b[i - 2] && b[i] == b[i - 3]) b[i] ^= 0x55;
    return b;
  }();
  return bytes;
}

Bytes read_back(int fd) {
  Bytes out;
  check(::lseek(fd, 0, SEEK_SET) == 0, "lseek");
  std::uint8_t buf[65536];
  for (;;) {
    auto n = read_some(fd, buf, sizeof buf);
    check(n.ok(), "reading the memfd");
    if (*n == 0) break;
    out.insert(out.end(), buf, buf + *n);
  }
  return out;
}

int memfd() {
  int fd = ::memfd_create("fuzz-writer", MFD_CLOEXEC);
  check(fd >= 0, "memfd_create");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  std::size_t chunk = 1 + in.u16() * 37;
  Bytes content = prefix();
  while (in.remaining() >= 2 && content.size() < kPrefix + (1 << 20)) {
    std::uint8_t value = in.byte();
    std::size_t len = 1 + static_cast<std::size_t>(in.byte());
    content.insert(content.end(), len, value);
  }

  int serial_fd = memfd(), parallel_fd = memfd();
  {
    auto serial = Bzip2Writer::create(FileDescriptor(::dup(serial_fd)));
    check(serial.ok(), "Bzip2Writer::create");
    check(serial->write(content).ok() && serial->finish().ok(), "serial compression failed");
  }
  {
    static ThreadPool pool(2);
    auto parallel = ParallelBzip2Writer::create(FileDescriptor(::dup(parallel_fd)), pool);
    check(parallel.ok(), "ParallelBzip2Writer::create");
    for (std::size_t pos = 0; pos < content.size(); pos += chunk) {
      std::size_t n = std::min(chunk, content.size() - pos);
      check((*parallel)->write(ByteView(content).subspan(pos, n)).ok(),
            "parallel compression failed");
    }
    check((*parallel)->finish().ok(), "parallel finish failed");
  }
  Bytes serial = read_back(serial_fd), parallel = read_back(parallel_fd);
  ::close(serial_fd);
  ::close(parallel_fd);
  check(serial == parallel, "the parallel writer's stream differs from libbz2's");

  Bytes back(content.size() + 1);
  unsigned back_len = static_cast<unsigned>(back.size());
  check(BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(back.data()), &back_len,
                                   reinterpret_cast<char*>(parallel.data()),
                                   static_cast<unsigned>(parallel.size()), 0, 0) == BZ_OK &&
            back_len == content.size() && std::equal(content.begin(), content.end(), back.begin()),
        "the stream does not decompress to the content");
  return 0;
}
