// The libbz2 stream owner and its table of result codes.
#include "bzip2/stream.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <span>

#include "support/bzip2_helpers.h"
#include "support/test_support.h"

namespace bzdelta::bzip2 {
namespace {

// Pins down the thin layer over libbz2: how result codes turn into error texts and kinds, and how
// one compress or decompress step reports its progress. The caller drives a stream by advancing
// its own input and output by the consumed and produced counts until `ended` is set.
TEST(Bzip2Stream, ResultCodesBecomeErrors) {
  // The flag is true for compression. Running out of memory reads the same in both directions.
  EXPECT_EQ(error_from_code(BZ_MEM_ERROR, true).display(), IoError::out_of_memory().display());
  EXPECT_EQ(error_from_code(BZ_MEM_ERROR, false).display(), IoError::out_of_memory().display());
  EXPECT_EQ(error_from_code(BZ_SEQUENCE_ERROR, true).display(),
            "bzip2 compression failed (code -1)");
  EXPECT_EQ(error_from_code(BZ_DATA_ERROR, false).display(), "bzip2: invalid data");
  EXPECT_EQ(error_from_code(BZ_DATA_ERROR_MAGIC, false).display(), "bzip2: bz2 header missing");
  EXPECT_EQ(error_from_code(BZ_DATA_ERROR, false).kind(), IoErrorKind::kInvalidInput);
  EXPECT_EQ(error_from_code(BZ_IO_ERROR, false).display(), "bzip2: unexpected result");
}

TEST(Bzip2Stream, CompressesAsSerialLibbz2Does) {
  const Bytes data = test::random_bytes(300000, 3);
  auto stream = Stream::compressor();
  ASSERT_TRUE(stream.ok());
  // Ample room even for random data, which bzip2 slightly enlarges.
  Bytes out(data.size() * 2 + 1000);
  ByteView in(data);
  std::size_t produced = 0;
  bool ended = false;
  // The first pass feeds input until none is left. The second asks for the end and repeats,
  // because one step need not flush everything.
  for (bool finish : {false, true}) {
    while (finish ? !ended : !in.empty()) {
      auto step = stream->compress(in, std::span<std::uint8_t>(out).subspan(produced), finish);
      ASSERT_TRUE(step.ok());
      in = in.subspan(step->consumed);
      produced += step->produced;
      ended = step->ended;
    }
  }
  out.resize(produced);
  EXPECT_EQ(out, test::bzip2(data));
}

TEST(Bzip2Stream, DecompressingReportsTheTableError) {
  auto stream = Stream::decompressor();
  ASSERT_TRUE(stream.ok());
  const Bytes garbage = test::to_bytes("not a bzip2 stream");
  Bytes out(100);
  auto step = stream->decompress(garbage, out);
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().display(), "bzip2: bz2 header missing");

  auto good = Stream::decompressor();
  ASSERT_TRUE(good.ok());
  // An empty stream still has a header and an end marker, so all its bytes are consumed though
  // none are produced.
  auto r = good->decompress(test::kEmptyBzip2, out);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->ended);
  EXPECT_EQ(r->consumed, test::kEmptyBzip2.size());
  EXPECT_EQ(r->produced, 0u);
}

}  // namespace
}  // namespace bzdelta::bzip2
