#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/file_io.h"
#include "common/patch_format.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using testing::TempDir;

TEST(IoError, DisplayTexts) {
  EXPECT_EQ(IoError::os(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::os(EISDIR).display(), "Is a directory (os error 21)");
  EXPECT_EQ(IoError::invalid_data().display(), "invalid data");
  EXPECT_EQ(IoError::unexpected_eof().display(), "unexpected end of file");
  EXPECT_EQ(IoError::out_of_memory().display(), "out of memory");
  EXPECT_EQ(IoError::with_message(IoErrorKind::kInvalidInput, "bzip2: invalid data").display(),
            "bzip2: invalid data");
}

TEST(FileIo, NulInPathIsRejectedBeforeOpening) {
  auto r = read_whole_file(PathString("/etc/passwd\0x", 13));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "file name contained an unexpected NUL byte");
}

TEST(FileIo, ReadsWholeFilesOfEverySize) {
  TempDir dir;
  for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 1000000u}) {
    Bytes data = testing::random_bytes(size, size);
    testing::write_file(dir.file("f"), data);
    EXPECT_EQ(testing::read_file(dir.file("f")), data) << size;
  }
}

TEST(FileIo, ReadsFilesOfUnknownSize) {
  // /proc files report size 0 but have content.
  auto r = read_whole_file("/proc/self/status");
  ASSERT_TRUE(r.ok());
  EXPECT_GT(r->size(), 0u);
}

TEST(FileIo, DirectoryAndMissingFileGiveOsText) {
  TempDir dir;
  auto r = read_whole_file(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
  auto m = read_whole_file(dir.file("missing"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().os_error(), ENOENT);
}

TEST(FileIo, WriteToFullDeviceGivesOsText) {
  auto r = write_whole_file("/dev/full", testing::to_bytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "No space left on device (os error 28)");
}

TEST(PatchFormat, SignMagnitude) {
  struct Case {
    std::int64_t value;
    SignedField bytes;
  } cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {5, {5, 0, 0, 0, 0, 0, 0, 0}},
      {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {-4, {4, 0, 0, 0, 0, 0, 0, 0x80}},
      {-20, {0x14, 0, 0, 0, 0, 0, 0, 0x80}},
      {INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {-INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_signed(c.value), c.bytes) << c.value;
    EXPECT_EQ(decode_signed(c.bytes.data()), c.value) << c.value;
  }
  SignedField negative_zero{0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(decode_signed(negative_zero.data()), 0);
}

}  // namespace
}  // namespace bzdelta
