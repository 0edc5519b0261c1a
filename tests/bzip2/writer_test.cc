// The serial writer: one stream of exactly the bytes given, however they
// are divided into writes.
#include "bzip2/writer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/bzip2_helpers.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::TempDir;

TEST(Bzip2Writer, UnevenWritesGiveOneStreamOfTheSameBytes) {
  TempDir dir;
  Bytes data = test::random_bytes(1'000'000, 5);
  data.insert(data.end(), 1'200'000, 0x41);  // compresses well: long runs
  auto fd = open_for_writing(dir.file("out"));
  ASSERT_TRUE(fd.ok());
  auto writer = Bzip2Writer::create(std::move(fd).value());
  ASSERT_TRUE(writer.ok());
  std::size_t at = 0;
  for (std::size_t step = 0; at < data.size(); step = step * 3 + 1) {
    std::size_t n = std::min(data.size() - at, step % 200'000);
    ASSERT_TRUE(writer->write(ByteView(data).subspan(at, n)).ok());
    at += n;
  }
  ASSERT_TRUE(writer->finish().ok());
  writer->release();
  EXPECT_EQ(test::bunzip2(test::read_file(dir.file("out"))), data);
}

}  // namespace
}  // namespace bzdelta
