// Hostile patch files: a table of named bad files with the exact error each
// must give, every prefix of valid files, valid files with trailing bytes,
// and every single-bit flip of small valid patch files.
//
// Each case runs through patch_files on real files (the error text, and the
// new path left alone on failure) and through the bzip2 reader and
// apply_patch in memory (the buffer never grows much beyond what arrived).
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "diff/diff.h"
#include "patch/apply_patch.h"
#include "bzip2/reader.h"
#include "patch/patch.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::bzip2;
using test::file_exists;
using test::read_file;
using test::Stream;
using test::TempDir;
using test::to_bytes;
using test::write_file;

constexpr std::uint64_t kTop = std::uint64_t{1} << 63;
const char* const kEofInStream = "decompression not finished but EOF reached";

// Every error a patch of a hostile file may end with.
const std::set<std::string> kListedErrors = {
    "bzip2: invalid data", "bzip2: bz2 header missing", kEofInStream,
    "unexpected end of file", "invalid data", "out of memory",
};

// Counts the bytes a reader hands out.
class CountingReader final : public ByteReader {
 public:
  explicit CountingReader(ByteReader& inner) : inner_(inner) {}
  IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) override {
    auto got = inner_.read(dst, size);
    if (got.ok()) delivered += *got;
    return got;
  }
  std::size_t delivered = 0;

 private:
  ByteReader& inner_;
};

struct Outcome {
  std::optional<std::string> error;
  Bytes rebuilt;
};

class Patcher {
 public:
  // patch_files on `old` and `file`; on failure the new path must be left
  // as it was (holding "previous").
  Outcome run(const Bytes& old, ByteView file) {
    write_file(old_, old);
    write_file(patch_, file);
    write_file(new_, "previous");
    auto r = patch_files(old_, new_, patch_);
    if (r) return {std::nullopt, read_file(new_)};
    EXPECT_EQ(read_file(new_), to_bytes("previous")) << "a failed patch touched the new file";
    return {r.error().display(), {}};
  }

  // The same file through the reader and apply_patch in memory; returns the
  // error text and checks the buffer against the bytes that arrived.
  std::string run_in_memory(const Bytes& old, ByteView file) {
    write_file(patch_, file);
    auto fd = open_for_reading(patch_);
    EXPECT_TRUE(fd.ok());
    auto reader = Bzip2Reader::create(std::move(fd).value());
    EXPECT_TRUE(reader.ok());
    CountingReader counting(*reader);
    Bytes out;
    auto r = apply_patch(old, counting, out);
    EXPECT_LE(out.capacity(), 2 * counting.delivered + (std::size_t{64} << 10))
        << "buffer of " << out.capacity() << " bytes for " << counting.delivered
        << " bytes that arrived";
    return r ? "ok" : r.error().display();
  }

 private:
  TempDir dir_;
  std::string old_ = dir_.file("old"), new_ = dir_.file("new"), patch_ = dir_.file("patch");
};

const Bytes kOld = to_bytes("the old file: 0123456789abcdefghijklmnopqrstuvwxyz");  // L = 50

struct BadPatch {
  const char* name;
  const char* reason;
  Bytes file;
  const char* error;
};

std::vector<BadPatch> bad_patches() {
  const std::uint64_t L = kOld.size();
  const Bytes valid = bzip2(Stream{}.entry(4, 3, 0).zeros(4).data("new").bytes);
  Bytes bad_crc = valid;
  bad_crc[10] ^= 0x01;  // first byte of the block's stored checksum
  Bytes bad_combined = valid;
  bad_combined[bad_combined.size() - 2] ^= 0x10;  // inside the stream's checksum
  return {
      {"diff-count-top-bit", "a diff_len word with bit 63 set is a count of 2^63 or more",
       bzip2(Stream{}.words(kTop | 5, 0, 0).zeros(5).bytes), "unexpected end of file"},
      {"extra-count-top-bit", "an extra_len word with bit 63 set, like a negative count",
       bzip2(Stream{}.words(0, kTop | 1, 0).data("x").bytes), "unexpected end of file"},
      {"counts-both-top-bit", "two counts of 2^63 overflow their sum",
       bzip2(Stream{}.words(kTop, kTop, 0).zeros(64).bytes), "invalid data"},
      {"counts-sum-overflow", "UINT64_MAX + 1 wraps to 0 in 64 bits",
       bzip2(Stream{}.words(UINT64_MAX, 1, 0).bytes), "invalid data"},
      {"counts-sum-overflow-late", "the overflow in a later entry, after a good one",
       bzip2(Stream{}.entry(2, 0, 0).zeros(2).words(1, UINT64_MAX, 0).zeros(8).bytes),
       "invalid data"},
      {"old-range-past-end", "diff_len one beyond the old file",
       bzip2(Stream{}.entry(L + 1, 0, 0).zeros(L + 1).bytes), "unexpected end of file"},
      {"old-range-past-end-after-seek", "a seek to L, then one byte of old data",
       bzip2(Stream{}.entry(0, 0, L).entry(1, 0, 0).zeros(1).bytes), "unexpected end of file"},
      {"old-position-beyond-end-no-diff", "an old position of L + 1 fails even without diff",
       bzip2(Stream{}.entry(0, 0, L + 1).entry(0, 1, 0).data("z").bytes),
       "unexpected end of file"},
      {"old-position-below-zero", "old_seek one below the start of the old file",
       bzip2(Stream{}.entry(3, 0, -4).zeros(3).bytes), "invalid data"},
      {"old-position-far-below-zero", "old_seek of -(2^63 - 1)",
       bzip2(Stream{}.entry(0, 0, -INT64_MAX).bytes), "invalid data"},
      {"old-position-near-2^63", "a seek to 2^63 - 1, then one old byte",
       bzip2(Stream{}.entry(0, 0, INT64_MAX).entry(1, 0, 0).zeros(1).bytes),
       "unexpected end of file"},
      {"old-seek-overflow", "old end 1 + old_seek 2^63 - 1 leaves the signed range",
       bzip2(Stream{}.entry(1, 0, INT64_MAX).zeros(1).bytes), "invalid data"},
      {"announced-2^40-delivers-4k", "a terabyte announced, 4 KiB delivered",
       bzip2(Stream{}.words(0, std::uint64_t{1} << 40, 0).zeros(4096).bytes),
       "unexpected end of file"},
      {"announced-2^62-diff-delivers-1m", "2^62 diff bytes announced, 1 MiB delivered",
       bzip2(Stream{}.words(std::uint64_t{1} << 62, 0, 0).zeros(1 << 20).bytes),
       "unexpected end of file"},
      {"control-record-cut", "the stream ends 23 bytes into a control record",
       bzip2(Stream{}.entry(1, 0, 0).zeros(1).entry(0, 0, 0).cut(1).bytes),
       "unexpected end of file"},
      {"empty-file", "zero bytes: no bzip2 stream at all", {}, kEofInStream},
      {"not-bzip2", "a file that is not a bzip2 stream", to_bytes("PK\x03\x04 not bzip2"),
       "bzip2: bz2 header missing"},
      {"block-size-digit-0", "the block-size digit must be 1 to 9", to_bytes("BZh0"),
       "bzip2: bz2 header missing"},
      {"header-only", "a bzip2 header and nothing after it", to_bytes("BZh9"), kEofInStream},
      {"block-checksum", "one bit of the block's stored checksum flipped", bad_crc,
       "bzip2: invalid data"},
      {"stream-checksum", "one bit of the whole-stream checksum flipped", bad_combined,
       "bzip2: invalid data"},
  };
}

TEST(BadPatches, EachGivesItsError) {
  Patcher p;
  for (const BadPatch& c : bad_patches()) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.reason);
    Outcome o = p.run(kOld, c.file);
    EXPECT_EQ(o.error.value_or("ok"), c.error);
    EXPECT_EQ(p.run_in_memory(kOld, c.file), c.error);
  }
}

// A valid patch file made by the diff engine itself, with its old and new
// files.
struct ValidPatch {
  Bytes old, neu, file;
};

ValidPatch make_patch(Bytes old, Bytes neu) {
  TempDir dir;
  write_file(dir.file("old"), old);
  write_file(dir.file("new"), neu);
  auto r = diff_files(dir.file("old"), dir.file("new"), dir.file("patch"));
  EXPECT_TRUE(r.ok()) << r.error().display();
  return {std::move(old), std::move(neu), read_file(dir.file("patch"))};
}

std::vector<ValidPatch> small_patches() {
  Bytes base = test::random_bytes(300, 11);
  Bytes edited = base;
  edited[17] ^= 0x40;
  edited.insert(edited.begin() + 120, {'i', 'n', 's', 'e', 'r', 't'});
  edited.erase(edited.begin() + 200, edited.begin() + 230);
  return {
      make_patch(to_bytes("hello world"), to_bytes("hello, world!")),
      make_patch(to_bytes("0123456789ABCDEFGHIJ"), to_bytes("ABCDEFGHIJ0123456789")),
      make_patch(base, edited),
      make_patch({}, to_bytes("from nothing")),
  };
}

TEST(BadPatches, EveryPrefixOfAValidFileIsCutShort) {
  Patcher p;
  for (const ValidPatch& v : small_patches()) {
    ASSERT_EQ(p.run(v.old, v.file).rebuilt, v.neu);
    for (std::size_t len = 0; len < v.file.size(); ++len) {
      SCOPED_TRACE("prefix of " + std::to_string(len) + " of " + std::to_string(v.file.size()));
      EXPECT_EQ(p.run(v.old, ByteView(v.file).first(len)).error.value_or("ok"), kEofInStream);
    }
  }
}

TEST(BadPatches, EveryPrefixOfAValidStreamInACompleteFile) {
  // The stream itself cut anywhere, each cut compressed whole: a cut at an
  // entry boundary is a shorter valid patch, any other cut is short.
  Patcher p;
  const Bytes stream = Stream{}.entry(5, 8, 5).zeros(5).data(", world!").entry(0, 0, -3)
                           .entry(3, 0, 0).data(Bytes{1, 2, 3}).bytes;
  const Bytes old = to_bytes("hello world");
  const std::set<std::size_t> boundaries = {0, 37, 61, 88};
  ASSERT_EQ(stream.size(), 88u);
  for (std::size_t len = 0; len <= stream.size(); ++len) {
    SCOPED_TRACE("stream cut to " + std::to_string(len));
    Outcome o = p.run(old, bzip2(Bytes(stream.begin(), stream.begin() + len)));
    if (boundaries.count(len)) {
      EXPECT_FALSE(o.error.has_value()) << *o.error;
    } else {
      EXPECT_EQ(o.error.value_or("ok"), "unexpected end of file");
    }
  }
}

TEST(BadPatches, TrailingBytesAfterTheStreamAreIgnored) {
  Patcher p;
  ValidPatch v = small_patches()[2];
  ValidPatch other = small_patches()[0];
  const std::vector<std::pair<const char*, Bytes>> tails = {
      {"junk", to_bytes("junk after the stream")},
      {"zeros", Bytes(10000, 0)},
      {"a second bzip2 stream", other.file},
      {"the same stream again", v.file},
      {"a bzip2 header alone", to_bytes("BZh9")},
  };
  for (const auto& [what, tail] : tails) {
    SCOPED_TRACE(what);
    Bytes file = v.file;
    file.insert(file.end(), tail.begin(), tail.end());
    Outcome o = p.run(v.old, file);
    ASSERT_FALSE(o.error.has_value()) << *o.error;
    EXPECT_EQ(o.rebuilt, v.neu);
  }
}

TEST(BadPatches, EverySingleBitFlip) {
  // Each flip must give a listed error or the identical new file: the
  // bzip2 checksums must catch every change that would alter the output.
  Patcher p;
  std::size_t tried = 0, errors = 0, identical = 0, different = 0;
  for (const ValidPatch& v : small_patches()) {
    for (std::size_t bit = 0; bit < 8 * v.file.size(); ++bit) {
      Bytes file = v.file;
      file[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
      Outcome o = p.run(v.old, file);
      ++tried;
      if (o.error) {
        ++errors;
        EXPECT_TRUE(kListedErrors.count(*o.error)) << "bit " << bit << ": " << *o.error;
      } else if (o.rebuilt == v.neu) {
        ++identical;
      } else {
        ++different;
        ADD_FAILURE() << "bit " << bit << " of a " << v.file.size()
                      << "-byte patch gave another new file";
      }
    }
  }
  std::printf("bit flips: %zu tried, %zu errors, %zu identical, %zu different\n", tried, errors,
              identical, different);
  RecordProperty("flips_tried", static_cast<int>(tried));
  RecordProperty("flips_errors", static_cast<int>(errors));
  RecordProperty("flips_identical", static_cast<int>(identical));
  RecordProperty("flips_different", static_cast<int>(different));
  EXPECT_EQ(different, 0u);
  EXPECT_GT(errors, tried / 2);
}

}  // namespace
}  // namespace bzdelta
