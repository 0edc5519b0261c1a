/*
 * Runs patch_files on files in a temporary directory and checks the bytes it writes, or the exact
 * error text when it fails. Stream builds the uncompressed patch stream, bzip2 turns it into a
 * patch file, and the fixture holds the three paths that run() passes on, which a test may repoint
 * first. The failure helper patches twice, so the inputs must be in place before it is called.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "bzip2/reader.h"
#include "patch/patch.h"
#include "support/bad_patches.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::bzip2;
using test::file_exists;
using test::kEmptyBzip2;
using test::kEofInStream;
using test::read_file;
using test::Stream;
using test::TempDir;
using test::to_bytes;
using test::write_file;

const Bytes kOld = to_bytes("hello world");
const Bytes kNew = to_bytes("hello, world!");
// Five zero diff bytes keep "hello" and 8 extra bytes follow, giving the 13 bytes of kNew. The
// seek moves the old position from 5 to 10, still inside the 11-byte old file.
Bytes small_stream() { return Stream{}.entry(5, 8, 5).zeros(5).data(", world!").bytes; }

// A pair whose patch file spans several 8192-byte reads of the file: the
// extra bytes are random, so they do not compress.
struct LargePair {
  Bytes old = test::random_bytes(100000, 7);
  Bytes rebuilt;
  Bytes stream;
  // The first entry covers all 100000 old bytes, adds 30000 and seeks back to 50000; the second
  // copies the old file's second half. So rebuilt has 100000 + 30000 + 50000 = 180000 bytes.
  LargePair() {
    Bytes extra = test::random_bytes(30000, 8);
    Stream s;
    s.entry(old.size(), extra.size(), -50000);
    for (std::size_t i = 0; i < old.size(); ++i) s.bytes.push_back(i % 1000 == 0 ? 1 : 0);
    s.data(extra).entry(50000, 0, 0).zeros(50000);
    stream = s.bytes;
    rebuilt = old;
    // Mirrors the 1 in every thousandth diff byte, wrapping 255 to 0. The tail appended below
    // comes from old, so it lacks these increments.
    for (std::size_t i = 0; i < old.size(); i += 1000) ++rebuilt[i];
    rebuilt.insert(rebuilt.end(), extra.begin(), extra.end());
    rebuilt.insert(rebuilt.end(), old.begin() + 50000, old.end());
  }
};

class PatchFiles : public testing::Test {
 protected:
  // Must stay first: members are initialised in declaration order, and the paths below call
  // dir_.file.
  TempDir dir_;
  std::string old_ = dir_.file("old");
  std::string new_ = dir_.file("new");
  std::string patch_ = dir_.file("patch");

  IoResult<void> run() { return patch_files(old_, new_, patch_); }

  // Runs with no file at the new path and with one there already; the
  // failure must be `error` and the new path must be left as it was.
  void expect_failure_leaves_new_path_alone(const std::string& error) {
    // Clears the "previous" file that an earlier call in a loop left behind. The ASSERTs return
    // from this helper only, so a calling loop still goes on to its next length.
    std::remove(new_.c_str());
    auto r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), error);
    EXPECT_FALSE(file_exists(new_));

    write_file(new_, "previous");
    r = run();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), error);
    EXPECT_EQ(read_file(new_), to_bytes("previous"));
  }
};

TEST_F(PatchFiles, RebuildsTheNewFile) {
  LargePair large;
  struct Case {
    const char* reason;
    Bytes old, patch, rebuilt;
  } cases[] = {
      {"one entry", kOld, bzip2(small_stream()), kNew},
      {"patch file over many reads", large.old, bzip2(large.stream), large.rebuilt},
      {"empty content truncates the new file", kOld, kEmptyBzip2, {}},
      {"bytes after the stream are never examined", kOld,
       [] {
         Bytes p = bzip2(small_stream());
         p.insert(p.end(), {'g', 'a', 'r', 'b', 'a', 'g', 'e'});
         return p;
       }(),
       kNew},
      {"a second stream is never examined", kOld,
       [] {
         Bytes p = bzip2(small_stream());
         Bytes second = bzip2(Stream{}.entry(0, 4, 0).data("more").bytes);
         p.insert(p.end(), second.begin(), second.end());
         return p;
       }(),
       kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    write_file(old_, c.old);
    write_file(patch_, c.patch);
    // 42 bytes against 13 in kNew: old bytes would show at the end if the result were written
    // without truncating.
    write_file(new_, "previous content, longer than some results");
    auto r = run();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(read_file(new_), c.rebuilt);
  }
}

// The bad patch files of support/bad_patches.h run through patch_files in
// tests/hardening/bad_patches_test.cc, with the new path absent and present.

TEST_F(PatchFiles, PatchFileCutShortAnywhere) {
  write_file(old_, kOld);
  Bytes small = bzip2(small_stream());
  // Lengths 0 to 3 cut the bzip2 header itself, which must count as a short stream, not as a wrong
  // signature.
  for (std::size_t len = 0; len < small.size(); ++len) {
    SCOPED_TRACE("cut to " + std::to_string(len) + " of " + std::to_string(small.size()));
    write_file(patch_, ByteView(small).first(len));
    expect_failure_leaves_new_path_alone(kEofInStream);
  }
  LargePair large;
  write_file(old_, large.old);
  Bytes big = bzip2(large.stream);
  // Ensures that the fixed cuts below, up to 16384, fall short of the whole file.
  ASSERT_GT(big.size(), 3 * Bzip2Reader::kReadBufferSize);
  for (std::size_t len : {std::size_t{8191}, std::size_t{8192}, std::size_t{8193},
                          std::size_t{16384}, big.size() / 2, big.size() - 1}) {
    SCOPED_TRACE("cut to " + std::to_string(len) + " of " + std::to_string(big.size()));
    write_file(patch_, ByteView(big).first(len));
    expect_failure_leaves_new_path_alone(kEofInStream);
  }
}

TEST_F(PatchFiles, MissingOldFileIsReportedBeforeThePatchFileIsOpened) {
  // Opening this patch path would fail with another error (ENOTDIR).
  write_file(dir_.file("plain"), "x");
  patch_ = dir_.file("plain") + "/patch";
  expect_failure_leaves_new_path_alone("No such file or directory (os error 2)");
}

TEST_F(PatchFiles, MissingPatchFile) {
  write_file(old_, kOld);
  expect_failure_leaves_new_path_alone("No such file or directory (os error 2)");
}

TEST_F(PatchFiles, NewPathMayNameAnInput) {
  write_file(old_, kOld);
  write_file(patch_, bzip2(small_stream()));
  // Succeeds only if the old content has been read before the output replaces it; the second call
  // asks the same of the patch file.
  ASSERT_TRUE(patch_files(old_, old_, patch_).ok());
  EXPECT_EQ(read_file(old_), kNew);

  write_file(old_, kOld);
  ASSERT_TRUE(patch_files(old_, patch_, patch_).ok());
  EXPECT_EQ(read_file(patch_), kNew);
}

TEST_F(PatchFiles, NewPathNamingADirectory) {
  write_file(old_, kOld);
  write_file(patch_, bzip2(small_stream()));
  new_ = dir_.file("sub");
  ASSERT_EQ(::mkdir(new_.c_str(), 0777), 0);
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
}

TEST_F(PatchFiles, NulInAnyPath) {
  write_file(old_, kOld);
  write_file(patch_, bzip2(small_stream()));
  // The explicit length keeps the NUL, where a plain C string would end. A path cut at the NUL
  // would name the ordinary file, and patching would then succeed.
  std::string nul = std::string("\0", 1) + "x";
  for (int which = 0; which < 3; ++which) {
    SCOPED_TRACE(which);
    std::string paths[3] = {old_, new_, patch_};
    paths[which] += nul;
    auto r = patch_files(paths[0], paths[1], paths[2]);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "file name contained an unexpected NUL byte");
    EXPECT_FALSE(file_exists(new_));
  }
}

}  // namespace
}  // namespace bzdelta
