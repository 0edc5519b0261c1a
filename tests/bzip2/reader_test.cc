// The serial bzip2 reader of patch files.
#include "bzip2/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "patch/apply_patch.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::bzip2;
using test::Stream;
using test::to_bytes;

// Applies a small compressed patch that arrives through a pipe, an input that cannot seek.
// small_stream copies 5 old bytes with zero differences and adds 8 new ones, giving the 13 bytes
// of kNew.
const Bytes kOld = to_bytes("hello world");
const Bytes kNew = to_bytes("hello, world!");
Bytes small_stream() { return Stream{}.entry(5, 8, 5).zeros(5).data(", world!").bytes; }

TEST(Bzip2Reader, ReadsFromAPipe) {
  Bytes patch = bzip2(small_stream());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor read_end(fds[0]);
  {
    FileDescriptor write_end(fds[1]);
    // Nothing reads yet, so the patch must fit in the pipe's buffer or this write would block.
    ASSERT_TRUE(write_all(write_end.get(), patch).ok());
  }
  auto reader = Bzip2Reader::create(std::move(read_end));
  ASSERT_TRUE(reader.ok());
  Bytes out;
  auto r = apply_patch(kOld, *reader, out);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(out, kNew);
  std::uint8_t byte;
  // A successful read of zero bytes means end of stream.
  auto after = reader->read(&byte, 1);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, 0u);
}

}  // namespace
}  // namespace bzdelta
