#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.h"
#include "common/growable_bytes.h"
#include "common/mapped_memory.h"
#include "common/replace_on_commit.h"
#include "common/stream_adapters.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::TempDir;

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
    Bytes data = test::random_bytes(size, size);
    test::write_file(dir.file("f"), data);
    EXPECT_EQ(test::read_file(dir.file("f")), data) << size;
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
  auto r = write_whole_file("/dev/full", test::to_bytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "No space left on device (os error 28)");
  const Bytes x = test::to_bytes("x");
  const ByteView pieces[] = {x, x};
  auto p = write_whole_file("/dev/full", pieces);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().display(), "No space left on device (os error 28)");
}

TEST(FileIo, ReadsIntoGrowableBytes) {
  TempDir dir;
  GrowableBytes buf;
  for (std::size_t size : {0u, 1u, 8193u, 1000000u}) {
    Bytes data = test::random_bytes(size, size);
    test::write_file(dir.file("f"), data);
    ASSERT_TRUE(read_whole_file(dir.file("f"), buf).ok());
    EXPECT_EQ(Bytes(buf.data(), buf.data() + buf.size()), data) << size;
  }
  ASSERT_TRUE(read_whole_file("/proc/self/status", buf).ok());
  EXPECT_GT(buf.size(), 0u);
  auto r = read_whole_file(dir.path(), buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
  EXPECT_EQ(buf.size(), 0u);
}

TEST(FileIo, WritesPiecesAsOneFile) {
  TempDir dir;
  const Bytes data = test::random_bytes(300000, 9);
  // Piece counts below, at and above what one writev() call takes.
  for (std::size_t count : {0u, 1u, 3u, 1024u, 1025u, 2500u}) {
    std::vector<ByteView> pieces;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t len = std::min<std::size_t>(i % 7 * 13 + 1, data.size() - at);
      pieces.emplace_back(data.data() + at, len);
      at += len;
    }
    ASSERT_TRUE(write_whole_file(dir.file("w"), pieces).ok()) << count;
    EXPECT_EQ(test::read_file(dir.file("w")), Bytes(data.begin(), data.begin() + at)) << count;
  }
}

TEST(DeferringFileSink, KeepsTheFirstFailureAndStartsOver) {
  TempDir dir;
  FileDescriptor file(::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  DeferringFileSink sink(file.get());
  ASSERT_TRUE(sink.write(test::to_bytes("abc")).ok());
  ASSERT_TRUE(sink.rewind().ok());
  ASSERT_TRUE(sink.write(test::to_bytes("de")).ok());
  EXPECT_TRUE(sink.written().ok());
  EXPECT_EQ(test::read_file(dir.file("f")), test::to_bytes("de"));

  // A full device: every write succeeds, the first failure is told.
  FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  DeferringFileSink failing(full.get());
  EXPECT_TRUE(failing.write(test::to_bytes("x")).ok());
  EXPECT_TRUE(failing.write(test::to_bytes("y")).ok());
  ASSERT_FALSE(failing.written().ok());
  EXPECT_EQ(failing.written().error().display(), "No space left on device (os error 28)");
}

TEST(FileMapping, MapsRegularFilesOfKnownSizeOnly) {
  TempDir dir;
  const Bytes data = test::random_bytes(100000, 3);
  test::write_file(dir.file("data"), data);
  test::write_file(dir.file("empty"), Bytes());
  struct Case {
    std::string path;
    bool mapped;
  };
  for (const Case& c : {Case{dir.file("data"), true}, Case{dir.file("empty"), false},
                        Case{"/dev/null", false}, Case{"/proc/self/status", false}}) {
    FileDescriptor fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << c.path;
    FileMapping m = FileMapping::map(fd.get());
    EXPECT_EQ(m.mapped(), c.mapped) << c.path;
    if (c.mapped) {
      EXPECT_EQ(Bytes(m.view().begin(), m.view().end()), data);
    }
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  FileDescriptor in(pipe_fds[0]), out(pipe_fds[1]);
  EXPECT_FALSE(FileMapping::map(in.get()).mapped());
}

TEST(FileMapping, OutlivesItsFileReplacedAndRemoved) {
  // An atomic patch in place maps the old file and renames the new one
  // over it: the mapping keeps the old bytes.
  TempDir dir;
  const Bytes data = test::random_bytes(50000, 4);
  test::write_file(dir.file("old"), data);
  FileDescriptor fd(::open(dir.file("old").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  FileMapping m = FileMapping::map(fd.get());
  fd.reset();
  ASSERT_TRUE(m.mapped());
  ASSERT_TRUE(replace_whole_file(dir.file("old"), test::to_bytes("new")).ok());
  EXPECT_EQ(Bytes(m.view().begin(), m.view().end()), data);
  ASSERT_EQ(::unlink(dir.file("old").c_str()), 0);
  EXPECT_EQ(Bytes(m.view().begin(), m.view().end()), data);
  FileMapping moved = std::move(m);
  EXPECT_FALSE(m.mapped());
  EXPECT_EQ(Bytes(moved.view().begin(), moved.view().end()), data);
}

}  // namespace
}  // namespace bzdelta
