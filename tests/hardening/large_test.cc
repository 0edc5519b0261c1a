// The 2^31 and 2^32 boundaries of libbz2's 32-bit counters and of the patch
// engine's positions, shown without giant memory: destinations and old data
// are mappings of which only the touched pages ever exist.
#include <bzdelta/bzdelta.h>
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bzip2/reader.h"
#include "bzip2/writer.h"
#include "format/patch_format.h"
#include "patch/apply_patch.h"
#include "support/generators.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::Stream;

constexpr std::uint64_t k2to31 = std::uint64_t{1} << 31;
constexpr std::uint64_t k2to32 = std::uint64_t{1} << 32;

// An anonymous mapping that reserves address space only; pages appear when
// first written, and read as zeros before that.
class Reservation {
 public:
  explicit Reservation(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  ~Reservation() {
    if (data_) ::munmap(data_, size_);
  }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Gives touched pages back.
  void release_pages() const { ::madvise(data_, size_, MADV_DONTNEED); }

 private:
  std::size_t size_;
  std::uint8_t* data_;
};

const std::vector<std::uint64_t> kBoundarySizes = {
    k2to31 - 1, k2to31, k2to31 + 1, k2to32 - 1, k2to32, k2to32 + 1, 2 * k2to32 + 3,
};

FileDescriptor memory_file(ByteView bytes) {
  FileDescriptor fd(::memfd_create("large-test", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_TRUE(write_all(fd.get(), bytes).ok());
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
  return fd;
}

TEST(LargeBoundaries, OneReaderReadIntoDestinationsAroundTheCounterLimits) {
  // libbz2 counts output room in 32 bits: a destination of 2^32 bytes passed
  // on unchecked would be room for 0 bytes.
  Reservation dst(2 * k2to32 + 4096);
  ASSERT_NE(dst.data(), nullptr);
  const Bytes content = test::random_bytes(300000, 21);
  const Bytes file = test::bzip2(content);
  for (std::uint64_t size : kBoundarySizes) {
    SCOPED_TRACE("destination of " + std::to_string(size) + " bytes");
    auto reader = Bzip2Reader::create(memory_file(file));
    ASSERT_TRUE(reader.ok());
    Bytes got;
    for (;;) {
      auto n = reader->read(dst.data(), static_cast<std::size_t>(size));
      ASSERT_TRUE(n.ok()) << n.error().display();
      if (*n == 0) break;
      ASSERT_LE(*n, size);
      got.insert(got.end(), dst.data(), dst.data() + *n);
      ASSERT_LE(got.size(), content.size());
    }
    EXPECT_EQ(got, content);
    dst.release_pages();
  }
}

// Decompresses what it is given on the fly and checks that it is all zeros.
class ZeroCheckingSink final : public ByteSink {
 public:
  ZeroCheckingSink() { EXPECT_EQ(BZ2_bzDecompressInit(&strm_, 0, 0), BZ_OK); }
  ~ZeroCheckingSink() override { BZ2_bzDecompressEnd(&strm_); }

  IoResult<void> write(ByteView bytes) override {
    strm_.next_in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    strm_.avail_in = static_cast<unsigned>(bytes.size());
    while (strm_.avail_in > 0 && !ended) {
      strm_.next_out = reinterpret_cast<char*>(buf_.data());
      strm_.avail_out = static_cast<unsigned>(buf_.size());
      int rc = BZ2_bzDecompress(&strm_);
      std::size_t n = buf_.size() - strm_.avail_out;
      for (std::size_t i = 0; i < n; ++i) nonzero += buf_[i] != 0;
      decoded += n;
      if (rc == BZ_STREAM_END) ended = true;
      else if (rc != BZ_OK) return Err(IoError::invalid_data());
    }
    return {};
  }

  std::uint64_t decoded = 0, nonzero = 0;
  bool ended = false;

 private:
  bz_stream strm_{};
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(1 << 20);
};

TEST(LargeBoundaries, OneWriterWriteAboveFourGiB) {
  // libbz2 counts input in 32 bits: one write of more than 2^32 bytes must be
  // fed in pieces, and all of it must come out again. The input is a
  // mapping never written to, so it costs no memory.
  if (!std::getenv("BZDELTA_LARGE_TESTS"))
    GTEST_SKIP() << "compresses 4 GiB (about half a minute); set BZDELTA_LARGE_TESTS=1";
  const std::uint64_t size = k2to32 + 17;
  Reservation input(size);
  ASSERT_NE(input.data(), nullptr);
  auto sink = std::make_unique<ZeroCheckingSink>();
  ZeroCheckingSink* check = sink.get();
  auto writer = Bzip2Writer::create(std::move(sink));
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->write(ByteView(input.data(), static_cast<std::size_t>(size))).ok());
  ASSERT_TRUE(writer->finish().ok());
  EXPECT_TRUE(check->ended);
  EXPECT_EQ(check->decoded, size);
  EXPECT_EQ(check->nonzero, 0u);
}

TEST(LargeBoundaries, BoundedDiffFindsMatchesAboveFourGiB) {
  // The bounded finder indexes an old file larger than 2^32 bytes (a
  // reservation: zeros, but for a stretch of random bytes above 2^32) in
  // a budget of 64 MiB; a new file made of that stretch and a few changes
  // is found there, 64-bit old positions and all, and rebuilt.
  if (!std::getenv("BZDELTA_LARGE_TESTS"))
    GTEST_SKIP() << "hashes 4 GiB of old file (seconds); set BZDELTA_LARGE_TESTS=1";
  const std::uint64_t len = k2to32 + (std::uint64_t{4} << 20);
  Reservation old(len);
  ASSERT_NE(old.data(), nullptr);
  const Bytes stretch = test::random_bytes(1 << 20, 31);
  std::copy(stretch.begin(), stretch.end(), old.data() + k2to32 + 12345);
  Bytes neu = test::random_bytes(300, 32);
  neu.insert(neu.end(), stretch.begin(), stretch.end());
  neu[1000] ^= 1;
  const ByteView old_view(old.data(), static_cast<std::size_t>(len));
  DiffOptions options;
  options.memory_limit = 64 << 20;
  bool bounded = false;
  options.bounded = &bounded;
  auto patch = diff_bytes(old_view, neu, options);
  ASSERT_TRUE(patch.ok()) << patch.error().display();
  EXPECT_TRUE(bounded);
  EXPECT_LT(patch->size(), 4096u);  // the stretch was found, not sent
  auto rebuilt = patch_bytes(old_view, *patch);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().display();
  EXPECT_EQ(*rebuilt, neu);
}

class StreamReader final : public ByteReader {
 public:
  explicit StreamReader(Bytes data) : data_(std::move(data)) {}
  IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) override {
    std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

TEST(LargeBoundaries, OldPositionsAroundTwoToThe31And32) {
  // An old "file" of 2^32 + 64 bytes, zeros except for marked bytes around
  // the boundaries; diff regions start at and straddle 2^31 and 2^32.
  const std::uint64_t len = k2to32 + 64;
  Reservation old(len);
  ASSERT_NE(old.data(), nullptr);
  for (std::uint64_t at : {k2to31 - 2, k2to31, k2to32 - 2, k2to32, len - 1})
    old.data()[at] = static_cast<std::uint8_t>(at >> 24 | 1);
  const ByteView view(old.data(), static_cast<std::size_t>(len));

  struct Case {
    const char* what;
    Bytes stream;
    std::vector<std::uint64_t> reads;  // old positions read, in order
    const char* error = nullptr;
  };
  const auto d = [](std::uint64_t v) { return static_cast<std::int64_t>(v); };
  const std::vector<Case> cases = {
      {"across 2^31",
       Stream{}.entry(0, 0, d(k2to31 - 2)).entry(4, 0, 0).zeros(4).bytes,
       {k2to31 - 2, k2to31 - 1, k2to31, k2to31 + 1}},
      {"across 2^32, then back below 2^31",
       Stream{}
           .entry(0, 0, d(k2to32 - 2))
           .entry(4, 0, -d(k2to32 + 2 - k2to31))
           .zeros(4)
           .entry(1, 0, 0)
           .zeros(1)
           .bytes,
       {k2to32 - 2, k2to32 - 1, k2to32, k2to32 + 1, k2to31}},
      {"the last old byte above 2^32",
       Stream{}.entry(0, 0, d(len - 1)).entry(1, 0, 0).zeros(1).bytes,
       {len - 1}},
      {"one past the end above 2^32",
       Stream{}.entry(0, 0, d(len - 1)).entry(2, 0, 0).zeros(2).bytes,
       {},
       "unexpected end of file"},
      {"a position 2^32 + L that wraps to a small one in 32 bits",
       Stream{}.entry(0, 0, d(k2to32 + 1)).entry(0, 0, d(k2to32)).entry(0, 0, 0).bytes,
       {},
       "unexpected end of file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamReader reader(c.stream);
    Bytes out;
    auto r = apply_patch(view, reader, out);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    Bytes want;
    for (std::uint64_t at : c.reads) want.push_back(old.data()[at]);
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace bzdelta
