/*
 * Makes well-formed and damaged bzip2 files and decodes files with the serial or the parallel
 * reader, so that tests can compare the two. The inputs are built in memory, while both decoders
 * take a path, so a caller has to write the bytes to disk first. The serial side reports its error
 * and the bytes read before it; the parallel side gives the full output or nothing.
 */
#include "support/bzip2_cases.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "bzip2/parallel_reader.h"
#include "bzip2/reader.h"
#include "format/patch_format.h"
#include "support/bzip2_helpers.h"
#include "support/test_support.h"

namespace bzdelta::test {

namespace {

// The count must not exceed the size, or the unsigned subtraction wraps to a huge length.
Bytes cut_short(Bytes b, std::size_t n) {
  b.resize(b.size() - n);
  return b;
}

// Bits count from the top of each byte, as bzip2 packs them: bit 10 is mask 0x20 of byte 1.
Bytes with_bit_flipped(Bytes b, std::size_t bit) {
  b[bit / 8] ^= static_cast<std::uint8_t>(0x80 >> (bit % 8));
  return b;
}

// Overwrites 48 bits at `bit` with the block marker.
Bytes with_marker_at(Bytes b, std::size_t bit) {
  // Goes bit by bit because a marker may start inside a byte. The highest of the 48 bits is
  // written first, and neighbouring bits are kept. The caller must leave 48 bits of room.
  for (int i = 0; i < 48; ++i) {
    const std::size_t at = bit + i;
    const bool one = (0x314159265359ull >> (47 - i)) & 1;
    const auto mask = static_cast<std::uint8_t>(0x80 >> (at % 8));
    b[at / 8] = one ? (b[at / 8] | mask) : (b[at / 8] & ~mask);
  }
  return b;
}

}  // namespace

// Prints the byte count rather than the bytes, which can run to megabytes.
std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << (o.ok ? "ok, " : "error \"" + o.error + "\", ") << o.bytes.size() << " bytes";
}

FileDescriptor open_file(const std::string& path) {
  auto fd = open_for_reading(path);
  EXPECT_TRUE(fd.ok());
  return std::move(fd).value();
}

// One control record with a seek of 0, then n diff and extra bytes. Bytes follow a value that
// changes every 64 positions, broken up by noise wherever the noise byte divides by 7, so the data
// is neither trivial nor incompressible.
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

// The trailer goes after the compressed stream and is not compressed with it.
Bytes WellFormedCase::file() const {
  Bytes f = bzip2(stream, level);
  f.insert(f.end(), trailer.begin(), trailer.end());
  return f;
}

// In the last case the bzip2 layer is whole and just the patch stream inside lacks 5 bytes.
std::vector<WellFormedCase> well_formed_cases() {
  return {
      {"empty stream", {}, 9, {}},
      {"one block", patch_stream(3000, 100, 2), 9, {}},
      {"several small blocks", patch_stream(400000, 50000, 3), 1, {}},
      {"level 9, several blocks", patch_stream(400000, 3000000, 4), 9, {}},
      {"trailing garbage", patch_stream(1000, 0, 5), 9, random_bytes(3000, 6)},
      {"second stream", patch_stream(1000, 0, 7), 1, bzip2(patch_stream(10, 0, 8), 9)},
      {"patch stream cut short", cut_short(patch_stream(400000, 0, 9), 5), 2, {}},
  };
}

void for_each_damaged_file(const std::function<void(const std::string&, const Bytes&)>& f) {
  // Three blocks of level 1, the last cut inside the patch stream's data.
  const Bytes multi = bzip2(patch_stream(120000, 150000, 2), 1);
  const Bytes small = bzip2(patch_stream(300, 200, 3), 9);

  for (std::size_t n = 0; n < small.size(); ++n)
    f("prefix of small", Bytes(small.begin(), small.begin() + n));
  // Rounding the step up keeps this to at most 97 prefixes, whatever the compressed size.
  for (std::size_t n = 0; n < multi.size(); n += multi.size() / 97 + 1)
    f("prefix of multi", Bytes(multi.begin(), multi.begin() + n));
  // A step of 3 bits touches every byte of the file.
  for (std::size_t bit = 0; bit < small.size() * 8; bit += 3)
    f("flip in small", with_bit_flipped(small, bit));
  for (std::size_t bit = 0; bit < multi.size() * 8; bit += multi.size() * 8 / 151 + 1)
    f("flip in multi", with_bit_flipped(multi, bit));
  // The last bytes hold the end marker, the combined checksum and padding.
  for (std::size_t bit = multi.size() * 8 - 90; bit < multi.size() * 8; ++bit)
    f("flip in trailer", with_bit_flipped(multi, bit));
  // Bit 40 is inside the first block's own marker; stopping 48 bits early keeps the planted one
  // within the file.
  for (std::size_t bit = 40; bit < multi.size() * 8 - 48; bit += multi.size() * 8 / 23)
    f("marker planted", with_marker_at(multi, bit));
  for (const char* header : {"BZh0", "BZh:", "BZx9", "bZh9"}) {
    Bytes b = small;
    std::copy(header, header + 4, b.begin());
    f("bad header", b);
  }
}

// Everything the parallel reader gives, read in odd-sized pieces; nullopt
// when it gives up.
std::optional<Bytes> parallel_decode(const std::string& path, ThreadPool& pool) {
  // Declared before the reader, which gets the bare descriptor, so it is closed after the reader
  // is gone.
  FileDescriptor fd = open_file(path);
  ParallelBzip2Reader reader(fd.get(), 0, nullptr, pool);
  Bytes out;
  std::uint8_t buf[7919];
  for (;;) {
    auto r = reader.read(buf, sizeof buf);
    // Bytes already read are dropped: a caller sees complete output or nullopt.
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
    // The bytes read so far stay in the outcome beside the error.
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

}  // namespace bzdelta::test
