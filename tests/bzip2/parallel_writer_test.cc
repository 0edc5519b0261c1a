// The parallel writer against serial libbz2: the same input must give the
// same bytes, however the input is divided into writes and whatever the
// pool size.
#include "bzip2/parallel_writer.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bzip2/writer.h"
#include "common/call_context.h"
#include "support/bzip2_helpers.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::random_bytes;
using test::read_file;
using test::TempDir;

// Random bytes with no two neighbours equal: one coded symbol per byte, so
// the block boundary falls at a known input length.
Bytes runless(std::size_t size, std::uint64_t seed) {
  Bytes b = random_bytes(size, seed);
  for (std::size_t i = 1; i < b.size(); ++i)
    if (b[i] == b[i - 1]) b[i] = static_cast<std::uint8_t>(b[i] + 1);
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes run(std::size_t len, std::uint8_t byte) { return Bytes(len, byte); }

// Writes `data` through the parallel writer in chunks cycling through
// `chunks` and returns the file's bytes.
Bytes parallel_compress(const Bytes& data, const std::vector<std::size_t>& chunks,
                        ThreadPool& pool) {
  TempDir dir;
  const std::string path = dir.file("out.bz2");
  auto fd = open_for_writing(path);
  EXPECT_TRUE(fd.ok());
  auto writer = ParallelBzip2Writer::create(std::move(fd).value(), pool);
  EXPECT_TRUE(writer.ok());
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    const std::size_t n = std::min(chunks[i % chunks.size()], data.size() - pos);
    EXPECT_TRUE((*writer)->write(ByteView(data.data() + pos, n)).ok());
    pos += n;
  }
  EXPECT_TRUE((*writer)->finish().ok());
  (*writer)->release();
  return read_file(path);
}

// The first block of runless data ends after this many bytes.
constexpr std::size_t kCut = 100000 * 9 - 19;

struct Case {
  const char* name;
  Bytes data;
};

std::vector<Case> cases() {
  std::vector<Case> c;
  c.push_back({"empty", {}});
  c.push_back({"one byte", {0x42}});
  c.push_back({"small text", test::to_bytes("hello hello hello hello")});
  // One symbol per byte: the first block is exactly kCut bytes.
  for (std::size_t len : {kCut, kCut + 1, kCut + 2, 2 * kCut + 1})
    c.push_back({"runless around the cut", runless(len, len)});
  // Runs of one byte that straddle the first cut: 4 (coded as a run), 255
  // (a full run), 256 (a full run and one more), and longer ones that are
  // split into several runs on either side.
  const std::pair<std::size_t, std::size_t> straddles[] = {{3, 1},   {4, 1},   {5, 4},   {255, 1},
                                                           {256, 4}, {300, 1}, {765, 4}, {5000, 1}};
  for (auto [len, before] : straddles)
    c.push_back({"run straddling the cut",
                 concat({runless(kCut - before, len + before), run(len, 'a'), runless(1000, 7)})});
  // A block made only of full runs holds about 45 MB of input. Blocks of
  // mostly runs are compressed by the block encoder, except one that codes
  // as one unit repeated.
  c.push_back({"long run", run(3u << 20, 0)});
  c.push_back({"a run coded as one unit repeated", run(255 * 12000, 0)});
  Bytes sparse(50u << 20, 0);
  for (std::size_t i = 0; i < 400; ++i) sparse[(i * 2654435761u) % sparse.size()] = 0x80 | i;
  c.push_back({"a few bytes in 50 MB of zeros", std::move(sparse)});
  c.push_back({"runs and data", concat({run(1500000, 0), random_bytes(700000, 3), run(700000, 9),
                                        runless(kCut, 4), run(999, 9)})});
  c.push_back({"many blocks of random data", random_bytes(3u << 20, 11)});
  // Shaped like a patch's stream: short edits in zeros, over three blocks,
  // so that several blocks are still in flight (and attempted twice) when
  // the stream is finished.
  Bytes edits(3u << 20, 0);
  const Bytes noise = random_bytes(edits.size() / 10, 12);
  for (std::size_t i = 0; i < noise.size(); ++i) edits[i * 10 + i % 7] = noise[i];
  c.push_back({"edits in zeros", std::move(edits)});
  return c;
}

TEST(ParallelBzip2Writer, MatchesSerialLibbz2ByteForByte) {
  ThreadPool pool(4);
  const std::vector<std::vector<std::size_t>> chunkings = {
      {std::size_t{1} << 30}, {1, 7, 4099, 65536 + 5}, {333333}};
  // Each case is written with one of the divisions into writes, in turn.
  std::size_t i = 0;
  for (const Case& c : cases()) {
    const auto& chunks = chunkings[i++ % chunkings.size()];
    const Bytes expected = test::bzip2(c.data);
    const Bytes got = parallel_compress(c.data, chunks, pool);
    ASSERT_EQ(got, expected) << c.name << ", " << c.data.size() << " bytes, first chunk "
                             << chunks[0];
  }
}

TEST(ParallelBzip2Writer, ByteAtATimeAndInlinePool) {
  // A pool of one runs every block inline; one-byte writes cross every cut
  // at every possible place.
  ThreadPool inline_pool(1);
  const Bytes data = concat({runless(kCut - 2, 1), run(600, 'z'), random_bytes(kCut, 2)});
  EXPECT_EQ(parallel_compress(data, {1}, inline_pool), test::bzip2(data));
  // A call given one thread of a larger pool compresses each block on the
  // calling thread, once: blocks of long runs by the block encoder.
  ThreadPool pool(4);
  CallScope call(CallContext{1, nullptr});
  const Bytes runs = concat({run(20u << 20, 0), random_bytes(1000, 3), run(7u << 20, 1)});
  EXPECT_EQ(parallel_compress(runs, {1u << 20}, pool), test::bzip2(runs));
}

TEST(ParallelBzip2Writer, WriteFailureGivesTheSerialWritersError) {
  // /dev/full refuses every write with "no space left on device".
  const Bytes data = random_bytes(3 * kCut, 5);
  auto serial_fd = open_for_writing("/dev/full");
  auto parallel_fd = open_for_writing("/dev/full");
  ASSERT_TRUE(serial_fd.ok() && parallel_fd.ok());
  auto serial = Bzip2Writer::create(std::move(serial_fd).value());
  ThreadPool pool(3);
  auto parallel = ParallelBzip2Writer::create(std::move(parallel_fd).value(), pool);
  ASSERT_TRUE(serial.ok() && parallel.ok());

  auto serial_result = serial->write(data);
  if (serial_result) serial_result = serial->finish();
  auto parallel_result = (*parallel)->write(data);
  if (parallel_result) parallel_result = (*parallel)->finish();
  ASSERT_FALSE(serial_result.ok());
  ASSERT_FALSE(parallel_result.ok());
  EXPECT_EQ(parallel_result.error().display(), serial_result.error().display());
  // Later calls keep failing.
  EXPECT_FALSE((*parallel)->write(data).ok());
  EXPECT_FALSE((*parallel)->finish().ok());
}

// Decompresses `stream` whole with libbz2; gives its result code.
int decode_status(const Bytes& stream) {
  Bytes out(std::size_t{64} << 20);
  unsigned out_len = static_cast<unsigned>(out.size());
  return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out.data()), &out_len,
                                    const_cast<char*>(reinterpret_cast<const char*>(stream.data())),
                                    static_cast<unsigned>(stream.size()), 0, 0);
}

TEST(Bzip2Writers, ReleasedUnfinishedLeaveNoValidStream) {
  // A diff that fails midway releases its writer without finishing it;
  // what reached the file must not decode as a patch of a shorter file.
  ThreadPool pool(3);
  const Bytes inputs[] = {Bytes{}, random_bytes(1000, 7), random_bytes(3 * kCut, 8)};
  for (const Bytes& data : inputs) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(std::to_string(data.size()) +
                   (parallel ? " bytes, parallel" : " bytes, serial"));
      TempDir dir;
      const std::string path = dir.file("left.bz2");
      auto fd = open_for_writing(path);
      ASSERT_TRUE(fd.ok());
      if (parallel) {
        auto writer = ParallelBzip2Writer::create(std::move(fd).value(), pool);
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE((*writer)->write(data).ok());
        (*writer)->release();
      } else {
        auto writer = Bzip2Writer::create(std::move(fd).value());
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE(writer->write(data).ok());
        writer->release();
      }
      const Bytes left = read_file(path);
      // An empty file is as good: it does not decode either.
      if (!left.empty()) {
        EXPECT_EQ(decode_status(left), BZ_UNEXPECTED_EOF) << left.size();
      }
    }
  }
}

}  // namespace
}  // namespace bzdelta
