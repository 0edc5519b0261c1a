// The parallel reader against the serial one: whenever the parallel reader
// accepts a file, the serial reader must give the same bytes and succeed.
#include "bzip2/parallel_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "common/file_io.h"
#include "support/bzip2_cases.h"
#include "support/bzip2_helpers.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::TempDir;

class ParallelBzip2ReaderTest : public testing::Test {
 protected:
  ParallelBzip2ReaderTest() : pool_(4) {}
  ThreadPool pool_;
  TempDir dir_;
};

TEST_F(ParallelBzip2ReaderTest, WellFormedStreamsAreDecodedInParallel) {
  for (const test::WellFormedCase& c : test::well_formed_cases()) {
    const std::string path = dir_.file("p.bz2");
    test::write_file(path, c.file());
    const auto decoded = test::parallel_decode(path, pool_);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(*decoded, c.stream) << c.name;
  }
}

TEST_F(ParallelBzip2ReaderTest, WhatItAcceptsOfDamagedFilesSerialDecodesAlike) {
  int files = 0, accepted = 0;
  test::for_each_damaged_file([&](const std::string& name, const Bytes& file) {
    const std::string path = dir_.file("p.bz2");
    test::write_file(path, file);
    ++files;
    const auto decoded = test::parallel_decode(path, pool_);
    if (!decoded) return;
    ++accepted;
    const test::Outcome serial = test::serial_decode(path);
    EXPECT_TRUE(serial.ok) << name << ": serial says " << serial.error;
    EXPECT_EQ(serial.bytes, *decoded) << name;
  });
  EXPECT_GT(files, 0);
  std::cout << "[ evidence ] " << files << " damaged or truncated files read, " << accepted
            << " accepted by the parallel reader\n";
}

// A file longer than the stretch the reader keeps in memory at once: blocks
// cross from one stretch to the next, and with a tight memory limit blocks
// stop and are decoded again after the reader has moved on.
TEST_F(ParallelBzip2ReaderTest, FilesLongerThanOneStretchInMemory) {
  const Bytes stream = test::random_bytes(std::size_t{9} << 20, 11);
  const std::string path = dir_.file("long.bz2");
  test::write_file(path, test::bzip2(stream, 1));
  const auto decoded = test::parallel_decode(path, pool_);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_TRUE(*decoded == stream);

  for (const std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{0}}) {
    auto fd = open_for_reading(path);
    ASSERT_TRUE(fd.ok());
    ParallelBzip2Reader reader(fd->get(), 0, nullptr, pool_, limit);
    Bytes out;
    for (;;) {
      auto block = reader.next_block();
      ASSERT_TRUE(block.ok()) << limit;
      if (block->empty()) break;
      out.insert(out.end(), block->begin(), block->end());
      reader.keep(0);
    }
    EXPECT_TRUE(out == stream) << limit;
  }
}

}  // namespace
}  // namespace bzdelta
