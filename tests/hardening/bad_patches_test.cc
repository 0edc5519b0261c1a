// Hostile patch files: the named bad files of support/bad_patches.h through
// every path that applies a patch, every prefix of valid files, valid files
// with trailing bytes, and every single-bit flip of small valid patch files.
//
// The named files run through patch_files on real files (the error text,
// and the new path left alone on failure), patch_bytes, verify_files and
// verify_bytes (which also follow patch_files through every prefix and bit
// flip below), the serial reader
// with apply_patch in memory (the buffer never grows much beyond what
// arrived) and the parallel path.
#include "support/bad_patches.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bzip2/reader.h"
#include "common/thread_pool.h"
#include "diff/diff.h"
#include "patch/apply_patch.h"
#include "patch/parallel_apply.h"
#include "patch/parallel_apply_testing.h"
#include "patch/patch.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::bad_patches;
using test::BadPatch;
using test::bzip2;
using test::file_exists;
using test::kEofInStream;
using test::read_file;
using test::Stream;
using test::TempDir;
using test::to_bytes;
using test::write_file;

// Every error a patch of a hostile file may end with.
const std::set<std::string> kListedErrors = {
    test::kBzip2InvalidData, test::kBzip2HeaderMissing, kEofInStream,
    test::kUnexpectedEof,    test::kInvalidData,        "out of memory",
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

std::string outcome(const IoResult<void>& r) { return r ? "ok" : r.error().display(); }

TEST(BadPatches, PatchFilesGivesTheErrorAndLeavesTheNewPathAlone) {
  TempDir dir;
  const std::string old_path = dir.file("old"), new_path = dir.file("new"),
                    patch_path = dir.file("patch");
  for (const BadPatch& c : bad_patches()) {
    write_file(old_path, c.old);
    write_file(patch_path, c.file);
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(c.label() + (parallel ? "" : " (serial decoding)"));
      PatchOptions options;
      options.parallel_decoding = parallel;
      std::remove(new_path.c_str());
      EXPECT_EQ(outcome(patch_files(old_path, new_path, patch_path, options)), c.error);
      EXPECT_FALSE(file_exists(new_path)) << "a failed patch created the new file";
      write_file(new_path, "previous");
      EXPECT_EQ(outcome(patch_files(old_path, new_path, patch_path, options)), c.error);
      EXPECT_EQ(read_file(new_path), to_bytes("previous")) << "a failed patch touched the new file";
      // A verification applies the patch as a patch does, and drops the
      // new bytes.
      auto verified = verify_files(old_path, patch_path, options);
      EXPECT_EQ(verified ? "ok" : verified.error().display(), c.error);
    }
  }
}

TEST(BadPatches, PatchBytesGivesTheError) {
  for (const BadPatch& c : bad_patches()) {
    for (bool parallel : {true, false}) {
      SCOPED_TRACE(c.label() + (parallel ? "" : " (serial decoding)"));
      PatchOptions options;
      options.parallel_decoding = parallel;
      auto r = patch_bytes(c.old, c.file, options);
      EXPECT_EQ(r ? "ok" : r.error().display(), c.error);
      auto verified = verify_bytes(c.old, c.file, options);
      EXPECT_EQ(verified ? "ok" : verified.error().display(), c.error);
    }
  }
}

TEST(BadPatches, SerialReaderAndApplyPatchGiveTheErrorWithinTheBytesThatArrived) {
  TempDir dir;
  const std::string path = dir.file("patch");
  for (const BadPatch& c : bad_patches()) {
    SCOPED_TRACE(c.label());
    write_file(path, c.file);
    auto fd = open_for_reading(path);
    ASSERT_TRUE(fd.ok());
    auto reader = Bzip2Reader::create(std::move(fd).value());
    ASSERT_TRUE(reader.ok());
    CountingReader counting(*reader);
    Bytes out;
    EXPECT_EQ(outcome(apply_patch(c.old, counting, out)), c.error);
    EXPECT_LE(out.capacity(), 2 * counting.delivered + (std::size_t{64} << 10))
        << "buffer of " << out.capacity() << " bytes for " << counting.delivered
        << " bytes that arrived";
  }
}

// The parallel path either gives the error itself or sends the caller back
// to the serial path (whose error the test above checks). A fault in the
// patch stream of a well-formed bzip2 stream is its own to report.
TEST(BadPatches, ParallelPathGivesTheErrorOrFallsBack) {
  TempDir dir;
  const std::string path = dir.file("patch");
  for (std::size_t threads : {2, 4}) {
    ThreadPool pool(threads);
    for (const BadPatch& c : bad_patches()) {
      SCOPED_TRACE(c.label() + ", " + std::to_string(threads) + " threads");
      write_file(path, c.file);
      auto fd = open_for_reading(path);
      ASSERT_TRUE(fd.ok());
      Bytes out;
      auto r = apply_patch_parallel(c.old, fd->get(), out, nullptr, pool);
      InPlacePatch in_place;
      auto q = in_place.run(InPlacePatch::start(fd->get(), c.old.size(), pool), c.old, nullptr);
      EXPECT_EQ(q.has_value(), r.has_value()) << "the two forms decided apart";
      if (c.stream) {
        EXPECT_TRUE(r.has_value()) << "a well-formed bzip2 stream fell back";
      }
      if (r) {
        EXPECT_EQ(outcome(*r), c.error);
      } else {
        EXPECT_TRUE(out.empty());
      }
      if (q) {
        EXPECT_EQ(outcome(*q), c.error) << "in place";
      }
    }
  }
}

// Runs patch_files on a file; on failure the new path must be left as it
// was (holding "previous"). verify_bytes on the same bytes must have the
// same outcome, and tell the new file's size on success.
class Patcher {
 public:
  Outcome run(const Bytes& old, ByteView file) {
    write_file(old_, old);
    write_file(patch_, file);
    write_file(new_, "previous");
    auto r = patch_files(old_, new_, patch_);
    auto verified = verify_bytes(old, file);
    if (r) {
      Bytes rebuilt = read_file(new_);
      EXPECT_EQ(verified ? verified->new_size : 0, rebuilt.size())
          << (verified ? "" : verified.error().display());
      return {std::nullopt, std::move(rebuilt)};
    }
    EXPECT_EQ(read_file(new_), to_bytes("previous")) << "a failed patch touched the new file";
    EXPECT_EQ(verified ? "ok" : verified.error().display(), r.error().display());
    return {r.error().display(), {}};
  }

 private:
  TempDir dir_;
  std::string old_ = dir_.file("old"), new_ = dir_.file("new"), patch_ = dir_.file("patch");
};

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
  const Bytes stream = Stream{}
                           .entry(5, 8, 5)
                           .zeros(5)
                           .data(", world!")
                           .entry(0, 0, -3)
                           .entry(3, 0, 0)
                           .data(Bytes{1, 2, 3})
                           .bytes;
  const Bytes old = to_bytes("hello world");
  const std::set<std::size_t> boundaries = {0, 37, 61, 88};
  ASSERT_EQ(stream.size(), 88u);
  for (std::size_t len = 0; len <= stream.size(); ++len) {
    SCOPED_TRACE("stream cut to " + std::to_string(len));
    Outcome o = p.run(old, bzip2(Bytes(stream.begin(), stream.begin() + len)));
    if (boundaries.count(len)) {
      EXPECT_FALSE(o.error.has_value()) << *o.error;
    } else {
      EXPECT_EQ(o.error.value_or("ok"), test::kUnexpectedEof);
    }
  }
}

TEST(BadPatches, TrailingBytesAfterTheStreamAreIgnored) {
  Patcher p;
  ValidPatch v = small_patches()[2];
  ValidPatch other = small_patches()[0];
  const std::vector<std::pair<const char*, Bytes>> tails = {
      {"junk", to_bytes("junk after the stream")}, {"zeros", Bytes(10000, 0)},
      {"a second bzip2 stream", other.file},       {"the same stream again", v.file},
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
