// The parallel reader against the serial one: whenever the parallel reader
// accepts a file, the serial reader must give the same bytes and succeed.
#include "bzip2/parallel_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/bzip2_cases.h"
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

}  // namespace
}  // namespace bzdelta
