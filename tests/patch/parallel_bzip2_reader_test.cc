// The parallel reader against the serial one. Whenever the parallel reader
// accepts a file, the serial reader must give the same bytes and succeed;
// through apply_patch_parallel (with the serial fallback, as patch_files
// runs it) every file must give exactly the serial outcome.
#include "patch/parallel_bzip2_reader.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "common/patch_format.h"
#include "patch/apply_patch.h"
#include "bzip2/reader.h"
#include "support/bzip2_helpers.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using testing::random_bytes;
using testing::TempDir;

// A patch stream of one entry over an old file of `n` bytes: n diff bytes,
// then `extra` extra bytes. Compressible, so that blocks hold a lot.
Bytes patch_stream(std::size_t n, std::size_t extra, std::uint64_t seed) {
  Bytes s;
  s.reserve(kControlRecordSize + n + extra);
  auto put = [&s](const SignedField& f) { s.insert(s.end(), f.begin(), f.end()); };
  put(encode_signed(static_cast<std::int64_t>(n)));
  put(encode_signed(static_cast<std::int64_t>(extra)));
  put(encode_signed(0));
  Bytes noise = random_bytes(n + extra, seed);
  for (std::size_t i = 0; i < n + extra; ++i)
    s.push_back(noise[i] % 7 == 0 ? noise[i] : static_cast<std::uint8_t>(i / 64));
  return s;
}

Bytes cut_short(Bytes b, std::size_t n) {
  b.resize(b.size() - n);
  return b;
}

struct Outcome {
  bool ok = false;
  Bytes bytes;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "ok, " : "error \"" + o.error + "\", ") << o.bytes.size() << " bytes";
}

FileDescriptor open_file(const std::string& path) {
  auto fd = open_for_reading(path);
  EXPECT_TRUE(fd.ok());
  return std::move(fd).value();
}

// apply_patch over the serial reader, as the serial patch_files runs it.
Outcome serial_apply(ByteView old, const std::string& path) {
  auto reader = Bzip2Reader::create(open_file(path));
  EXPECT_TRUE(reader.ok());
  Outcome o;
  auto r = apply_patch(old, *reader, o.bytes);
  o.ok = r.ok();
  if (!r.ok()) o.error = r.error().display();
  return o;
}

// The parallel path with its fallback; `decided` tells whether the
// parallel path gave the outcome itself. The in-place form, which the patch
// operation uses, must decide alike and agree.
Outcome parallel_apply(ByteView old, const std::string& path, ThreadPool& pool, bool* decided) {
  FileDescriptor fd = open_file(path);
  Outcome o;
  auto r = apply_patch_parallel(old, fd.get(), o.bytes, nullptr, pool);
  *decided = r.has_value();

  InPlacePatch in_place;
  auto q = in_place.run(old, fd.get(), nullptr, pool);
  EXPECT_EQ(q.has_value(), r.has_value());
  if (!r) {
    EXPECT_TRUE(o.bytes.empty());
    return serial_apply(old, path);
  }
  o.ok = r->ok();
  if (!r->ok()) o.error = r->error().display();
  if (q) {
    Outcome p;
    p.ok = q->ok();
    if (!q->ok()) p.error = q->error().display();
    for (ByteView piece : in_place.pieces()) p.bytes.insert(p.bytes.end(), piece.begin(), piece.end());
    if (!p.ok) p.bytes = o.bytes;  // what a failure leaves is unspecified
    EXPECT_EQ(p, o) << "in place";
  }
  return o;
}

// Everything the parallel reader gives, read in odd-sized pieces; nullopt
// when it gives up.
std::optional<Bytes> parallel_decode(const std::string& path, ThreadPool& pool) {
  FileDescriptor fd = open_file(path);
  ParallelBzip2Reader reader(fd.get(), 0, nullptr, pool);
  Bytes out;
  std::uint8_t buf[7919];
  for (;;) {
    auto r = reader.read(buf, sizeof buf);
    if (!r) {
      EXPECT_TRUE(reader.gave_up());
      return std::nullopt;
    }
    if (*r == 0) return out;
    out.insert(out.end(), buf, buf + *r);
  }
}

Outcome serial_decode(const std::string& path) {
  auto reader = Bzip2Reader::create(open_file(path));
  EXPECT_TRUE(reader.ok());
  Outcome o;
  std::uint8_t buf[7919];
  for (;;) {
    auto r = reader->read(buf, sizeof buf);
    if (!r) {
      o.error = r.error().display();
      return o;
    }
    if (*r == 0) {
      o.ok = true;
      return o;
    }
    o.bytes.insert(o.bytes.end(), buf, buf + *r);
  }
}

// Compares the two readers on one file, counting the verdicts.
struct Tally {
  int files = 0;
  int differed = 0;
  int parallel_decided = 0;
};

void compare(const std::string& name, const Bytes& file, ByteView old, const TempDir& dir,
             ThreadPool& pool, Tally& tally) {
  const std::string path = dir.file("p.bz2");
  testing::write_file(path, file);
  ++tally.files;
  // Soundness of the reader alone: what it accepts, serial decodes alike.
  const auto accepted = parallel_decode(path, pool);
  if (accepted) {
    const Outcome serial = serial_decode(path);
    EXPECT_TRUE(serial.ok) << name << ": serial says " << serial.error;
    EXPECT_EQ(serial.bytes, *accepted) << name;
  }
  // The whole patch outcome.
  bool decided = false;
  const Outcome parallel = parallel_apply(old, path, pool, &decided);
  const Outcome serial = serial_apply(old, path);
  if (!(parallel == serial)) ++tally.differed;
  EXPECT_EQ(parallel, serial) << name;
  if (decided) ++tally.parallel_decided;
}

Bytes with_bit_flipped(Bytes b, std::size_t bit) {
  b[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return b;
}

// Overwrites 48 bits at `bit` with the block marker.
Bytes with_marker_at(Bytes b, std::size_t bit) {
  for (int i = 0; i < 48; ++i) {
    const std::size_t at = bit + i;
    const bool one = (0x314159265359ull >> (47 - i)) & 1;
    const auto mask = static_cast<std::uint8_t>(0x80 >> (at % 8));
    b[at / 8] = one ? (b[at / 8] | mask) : (b[at / 8] & ~mask);
  }
  return b;
}

class ParallelBzip2ReaderTest : public ::testing::Test {
 protected:
  ParallelBzip2ReaderTest() : pool_(4) {}
  ThreadPool pool_;
  TempDir dir_;
};

TEST_F(ParallelBzip2ReaderTest, WellFormedStreamsAreDecodedInParallel) {
  const Bytes old = random_bytes(400000, 1);
  struct Case {
    const char* name;
    Bytes stream;
    int level;
    Bytes trailer;
  };
  const std::vector<Case> cases = {
      {"empty stream", {}, 9, {}},
      {"one block", patch_stream(3000, 100, 2), 9, {}},
      {"several small blocks", patch_stream(400000, 50000, 3), 1, {}},
      {"level 9, several blocks", patch_stream(400000, 3000000, 4), 9, {}},
      {"trailing garbage", patch_stream(1000, 0, 5), 9, random_bytes(3000, 6)},
      {"second stream", patch_stream(1000, 0, 7), 1, testing::bzip2(patch_stream(10, 0, 8), 9)},
      {"patch stream cut short", cut_short(patch_stream(400000, 0, 9), 5), 2, {}},
  };
  for (const Case& c : cases) {
    Bytes file = testing::bzip2(c.stream, c.level);
    file.insert(file.end(), c.trailer.begin(), c.trailer.end());
    const std::string path = dir_.file("p.bz2");
    testing::write_file(path, file);
    bool decided = false;
    EXPECT_EQ(parallel_apply(old, path, pool_, &decided), serial_apply(old, path)) << c.name;
    EXPECT_TRUE(decided) << c.name << ": a well-formed stream fell back";
    const auto decoded = parallel_decode(path, pool_);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(*decoded, c.stream) << c.name;
  }
}

TEST_F(ParallelBzip2ReaderTest, DamagedFilesGiveTheSerialOutcome) {
  Tally tally;
  const Bytes old = random_bytes(120000, 1);
  // Three blocks of level 1, the last cut inside the patch stream's data.
  const Bytes multi = testing::bzip2(patch_stream(120000, 150000, 2), 1);
  const Bytes small = testing::bzip2(patch_stream(300, 200, 3), 9);

  for (std::size_t n = 0; n < small.size(); ++n)
    compare("prefix of small", Bytes(small.begin(), small.begin() + n), old, dir_, pool_, tally);
  for (std::size_t n = 0; n < multi.size(); n += multi.size() / 97 + 1)
    compare("prefix of multi", Bytes(multi.begin(), multi.begin() + n), old, dir_, pool_, tally);
  for (std::size_t bit = 0; bit < small.size() * 8; bit += 3)
    compare("flip in small", with_bit_flipped(small, bit), old, dir_, pool_, tally);
  for (std::size_t bit = 0; bit < multi.size() * 8; bit += multi.size() * 8 / 151 + 1)
    compare("flip in multi", with_bit_flipped(multi, bit), old, dir_, pool_, tally);
  // The last bytes hold the end marker, the combined checksum and padding.
  for (std::size_t bit = multi.size() * 8 - 90; bit < multi.size() * 8; ++bit)
    compare("flip in trailer", with_bit_flipped(multi, bit), old, dir_, pool_, tally);
  for (std::size_t bit = 40; bit < multi.size() * 8 - 48; bit += multi.size() * 8 / 23)
    compare("marker planted", with_marker_at(multi, bit), old, dir_, pool_, tally);
  for (const char* header : {"BZh0", "BZh:", "BZx9", "bZh9"}) {
    Bytes b = small;
    std::copy(header, header + 4, b.begin());
    compare("bad header", b, old, dir_, pool_, tally);
  }
  EXPECT_EQ(tally.differed, 0);
  std::cout << "[ evidence ] " << tally.files << " damaged or truncated files compared, "
            << tally.differed << " differed, " << tally.parallel_decided
            << " decided by the parallel path\n";
}

}  // namespace
}  // namespace bzdelta
