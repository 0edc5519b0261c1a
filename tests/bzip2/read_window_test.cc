// The parallel reader's window on the compressed file: chunks read onto its
// end, stretches that never move while held, and their bytes charged to the
// budget while they live.
#include "bzip2/read_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string>

#include "support/bzip2_cases.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::TempDir;

constexpr std::size_t kChunk = ReadWindow::kReadChunk;
constexpr std::size_t kStretch = ReadWindow::kStretchBytes;

bool same_bytes(ByteView got, const Bytes& file, std::uint64_t from) {
  return from + got.size() <= file.size() &&
         std::equal(got.begin(), got.end(), file.begin() + static_cast<std::ptrdiff_t>(from));
}

TEST(ReadWindow, ReadsTheFileChunkByChunkToItsEnd) {
  TempDir dir;
  const Bytes file = test::random_bytes(2 * kChunk + 123, 5);
  test::write_file(dir.file("f"), file);
  FileDescriptor fd = test::open_file(dir.file("f"));
  auto budget = std::make_shared<DecodeBudget>(0);
  ReadWindow window(fd.get(), budget);
  EXPECT_TRUE(window.view().empty());
  EXPECT_EQ(window.stretch(), nullptr);
  int reads = 0;
  while (window.read_more(0)) ++reads;
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(window.base(), 0u);
  EXPECT_EQ(window.view().size(), file.size());
  EXPECT_TRUE(same_bytes(window.view(), file, 0));
  EXPECT_EQ(budget->held(), file.size());
  EXPECT_FALSE(window.read_more(0));  // and from then on
  window.release();
  EXPECT_TRUE(window.view().empty());
  EXPECT_EQ(budget->held(), 0u);
}

TEST(ReadWindow, AFullStretchMovesTheBytesKeptToANewOneAndTheOldStaysWhileHeld) {
  TempDir dir;
  const Bytes file = test::random_bytes(kStretch + 3 * kChunk, 6);
  test::write_file(dir.file("f"), file);
  FileDescriptor fd = test::open_file(dir.file("f"));
  auto budget = std::make_shared<DecodeBudget>(0);
  ReadWindow window(fd.get(), budget);
  for (std::size_t read = 0; read < kStretch; read += kChunk) ASSERT_TRUE(window.read_more(0));
  ASSERT_EQ(window.view().size(), kStretch);
  const std::shared_ptr<ReadWindow::Stretch> held = window.stretch();
  const ByteView first = window.view();

  // The stretch is full: the next read starts a new one from `keep`.
  const std::uint64_t keep = kStretch - 1000;
  ASSERT_TRUE(window.read_more(keep));
  EXPECT_EQ(window.base(), keep);
  EXPECT_EQ(window.view().size(), 1000 + kChunk);
  EXPECT_TRUE(same_bytes(window.view(), file, keep));
  EXPECT_NE(window.stretch(), held);
  // The old stretch is where it was, and charged, while something holds it.
  EXPECT_TRUE(same_bytes(first, file, 0));
  EXPECT_EQ(budget->held(), kStretch + 1000 + kChunk);
  ASSERT_TRUE(window.read_more(keep));
  EXPECT_EQ(window.base(), keep);  // room left: the same stretch grows
  EXPECT_EQ(window.view().size(), 1000 + 2 * kChunk);
}

TEST(ReadWindow, KeepingFromOutsideTheViewIsClampedToIt) {
  TempDir dir;
  const Bytes file = test::random_bytes(kStretch + kChunk, 7);
  test::write_file(dir.file("f"), file);
  FileDescriptor fd = test::open_file(dir.file("f"));
  auto budget = std::make_shared<DecodeBudget>(0);
  ReadWindow window(fd.get(), budget);
  for (std::size_t read = 0; read < kStretch; read += kChunk) ASSERT_TRUE(window.read_more(0));
  // Past the bytes in memory: none are kept, and the new stretch starts
  // where the file was read to.
  ASSERT_TRUE(window.read_more(kStretch + 500));
  EXPECT_EQ(window.base(), kStretch);
  EXPECT_EQ(window.view().size(), kChunk);
  EXPECT_TRUE(same_bytes(window.view(), file, kStretch));
  // The full stretch, held by nothing, was freed.
  EXPECT_EQ(budget->held(), kChunk);
}

}  // namespace
}  // namespace bzdelta
