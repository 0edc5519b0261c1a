/*
 * Runs the file-level diff on real files in temporary directories and checks the patch, its
 * permissions and the error text. Successful patches are decompressed and compared with the stream
 * that the in-memory writer makes from the same bytes, so these tests cover the file handling and
 * compression around that writer. The failure cases also fix the order in which the paths are
 * examined and check that an existing patch survives an early error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "diff/diff.h"
#include "diff/pipeline.h"
#include "support/bzip2_helpers.h"
#include "support/patch_stream.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::TempDir;
using test::to_bytes;

// The error texts are compared in full, including the error number, so a change in wording fails
// these tests.
const std::string kMissingText = "No such file or directory (os error 2)";
const std::string kNulText = "file name contained an unexpected NUL byte";

// Gives the uncompressed stream, so callers must decompress a patch file before comparing. A
// failed write is reported by EXPECT and the bytes captured so far are still returned.
Bytes expected_stream(const Bytes& old, const Bytes& neu) {
  test::CaptureSink sink;
  EXPECT_TRUE(write_patch_stream(old, neu, sink).ok());
  return sink.bytes;
}

TEST(DiffFiles, EmptyNewFileGivesTheEmptyBzip2Stream) {
  TempDir dir;
  test::write_file(dir.file("old"), "some old content");
  test::write_file(dir.file("new"), "");
  ASSERT_TRUE(diff_files(dir.file("old"), dir.file("new"), dir.file("patch")).ok());
  EXPECT_EQ(test::read_file(dir.file("patch")), test::kEmptyBzip2);
}

TEST(DiffFiles, PatchFileHoldsTheCompressedPatchStream) {
  TempDir dir;
  // Several 900,000-byte blocks, so compressed output is written during the
  // scan as well as at the end.
  Bytes old = test::random_bytes(2'500'000, 11);
  Bytes neu = old;
  for (std::size_t i = 0; i < neu.size(); i += 4099) neu[i] ^= 0x5A;
  // The inserted bytes come from old rather than neu, because a vector may not insert a range of
  // its own elements. The new file ends up 2,503,000 bytes long, and what follows the insertion is
  // shifted by 3,000 against the old file.
  neu.insert(neu.begin() + 1'000'000, old.begin(), old.begin() + 3000);
  test::write_file(dir.file("old"), old);
  test::write_file(dir.file("new"), neu);
  auto r = diff_files(dir.file("old"), dir.file("new"), dir.file("patch"));
  ASSERT_TRUE(r.ok()) << r.error().display();
  Bytes patch = test::read_file(dir.file("patch"));
  // Guards the four-byte slice below, which would read past the end of a shorter patch.
  ASSERT_GE(patch.size(), 4u);
  EXPECT_EQ(Bytes(patch.begin(), patch.begin() + 4), to_bytes("BZh9"));
  Bytes stream = test::bunzip2(patch);
  EXPECT_EQ(stream, expected_stream(old, neu));
  // Applying the stream is a check of its own: comparing it with the in-memory writer's output
  // would not notice a mistake that both share.
  EXPECT_EQ(test::apply_patch_stream_for_test(old, stream), neu);
}

// Passes only if the content of both inputs is taken in before the output replaces one of them.
// Opening the patch for writing first would truncate an input and change the stream.
TEST(DiffFiles, PatchPathMayNameAnInput) {
  for (const char* replaced : {"old", "new"}) {
    TempDir dir;
    const Bytes old = to_bytes("the old file, with some text in it");
    const Bytes neu = to_bytes("the new file, with more text in it!");
    test::write_file(dir.file("old"), old);
    test::write_file(dir.file("new"), neu);
    auto r = diff_files(dir.file("old"), dir.file("new"), dir.file(replaced));
    ASSERT_TRUE(r.ok()) << replaced << ": " << r.error().display();
    EXPECT_EQ(test::bunzip2(test::read_file(dir.file(replaced))), expected_stream(old, neu))
        << replaced;
  }
}

// The mask drops the file type bits and keeps the permissions together with the set-id and sticky
// bits, so an unexpected special bit also fails the comparison.
mode_t mode_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// A new file gets 0666 with the umask bits cleared, so 022 gives 0644 and 077 gives 0600. A file
// that is already there keeps its mode: with umask 022 it stays 0600.
TEST(DiffFiles, CreatedPatchFileHasMode0666LessTheUmask) {
  struct Case {
    mode_t umask;
    bool exists_with_0600;
    mode_t expected;
  } cases[] = {{022, false, 0644}, {077, false, 0600}, {0, false, 0666}, {022, true, 0600}};
  for (const Case& c : cases) {
    TempDir dir;
    test::write_file(dir.file("old"), "abc");
    test::write_file(dir.file("new"), "abd");
    if (c.exists_with_0600) {
      test::write_file(dir.file("patch"), "previous");
      ASSERT_EQ(::chmod(dir.file("patch").c_str(), 0600), 0);
    }
    // The umask belongs to the whole process, so it is put back before the first assertion; a
    // failing ASSERT returns at once and would otherwise leave it changed for later tests.
    const mode_t saved = ::umask(c.umask);
    auto r = diff_files(dir.file("old"), dir.file("new"), dir.file("patch"));
    ::umask(saved);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(mode_of(dir.file("patch")), c.expected) << "umask " << std::oct << c.umask;
  }
}

TEST(DiffFiles, FailuresAndWhatTheyLeaveOnDisk) {
  // The explicit length is needed, since a string built from a plain C literal would stop at the
  // NUL and be empty.
  const std::string nul("\0", 1);
  // Paths are relative to a fresh directory holding "old", "new", "patch"
  // (with the contents "previous") and the directory "dir".
  struct Case {
    // The cases with two bad paths pin the order of the checks: old is reported before new, and
    // both before the patch path, even when the later path holds a NUL.
    const char* name;
    std::string old_path, new_path, patch_path;
    std::string reason;
    bool patch_kept;  // "patch" still holds "previous"
  } cases[] = {
      // The new path names a directory, so reading it would fail differently.
      {"missing old, new never opened", "missing", "dir", "patch", kMissingText, true},
      {"missing new", "old", "missing", "patch", kMissingText, true},
      {"old is a directory", "dir", "new", "patch", "Is a directory (os error 21)", true},
      {"new is a directory", "old", "dir", "patch", "Is a directory (os error 21)", true},
      {"patch in a missing directory", "old", "new", "nowhere/patch", kMissingText, true},
      {"patch path is a directory", "old", "new", "dir", "Is a directory (os error 21)", true},
      {"NUL in old", "old" + nul + "x", "new", "patch", kNulText, true},
      {"NUL in new", "old", "new" + nul + "x", "patch", kNulText, true},
      {"NUL in new after missing old", "missing", "new" + nul + "x", "patch", kMissingText, true},
      {"NUL in patch", "old", "new", "patch" + nul + "x", kNulText, true},
      {"NUL in patch after missing old", "missing", "new", "patch" + nul + "x", kMissingText, true},
      {"NUL in patch after missing new", "old", "missing", "patch" + nul + "x", kMissingText, true},
  };
  for (const Case& c : cases) {
    TempDir dir;
    test::write_file(dir.file("old"), "old contents");
    test::write_file(dir.file("new"), "new contents");
    test::write_file(dir.file("patch"), "previous");
    ASSERT_EQ(::mkdir(dir.file("dir").c_str(), 0755), 0);
    auto r = diff_files(dir.file(c.old_path), dir.file(c.new_path), dir.file(c.patch_path));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().display(), c.reason) << c.name;
    if (c.patch_kept) {
      EXPECT_EQ(test::read_file(dir.file("patch")), to_bytes("previous")) << c.name;
    }
    EXPECT_FALSE(test::file_exists(dir.file("missing"))) << c.name;
  }
}

// /dev/full can be opened for writing, but writes to it fail with ENOSPC, so the error must come
// from writing and not from opening.
TEST(DiffFiles, WriteFailureGivesTheSystemText) {
  TempDir dir;
  test::write_file(dir.file("old"), test::random_bytes(1000, 1));
  // Small and large: the first failing write happens at the end or mid-scan.
  for (std::size_t size : {10u, 2'000'000u}) {
    test::write_file(dir.file("new"), test::random_bytes(size, 2));
    auto r = diff_files(dir.file("old"), dir.file("new"), "/dev/full");
    ASSERT_FALSE(r.ok()) << size;
    EXPECT_EQ(r.error().display(), "No space left on device (os error 28)") << size;
  }
}

}  // namespace
}  // namespace bzdelta
