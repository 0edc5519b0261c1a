// The parallel apply path against the serial one: through
// apply_patch_parallel and InPlacePatch (with the serial fallback, as
// patch_files runs them) every file must give exactly the serial outcome.
#include "patch/parallel_apply.h"

#include <gtest/gtest.h>

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "bzip2/reader.h"
#include "common/call_context.h"
#include "common/stream_adapters.h"
#include "patch/apply_patch.h"
#include "patch/parallel_apply_testing.h"
#include "support/bzip2_cases.h"
#include "support/bzip2_helpers.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::open_file;
using test::Outcome;
using test::random_bytes;
using test::TempDir;

// apply_patch over the serial reader, as the serial patch_files runs it.
Outcome serial_apply(ByteView old, const std::string& path) {
  auto reader = Bzip2Reader::create(open_file(path));
  EXPECT_TRUE(reader.ok());
  Outcome o;
  auto r = apply_patch(old, *reader, o.bytes);
  o.ok = r.ok();
  if (!r.ok()) o.error = r.error().display();
  return o;
}

// How the in-place patch's decoding is begun: for the old file's size
// (the patch operation, decoding while the old file is read), for another
// size (an old file that changed while it was read) or with the streaming
// limit though the run does not stream. Only the reader's memory limit
// differs: the outcome must not.
enum class Start { kForOldSize, kForAnotherSize, kWithTheStreamingLimit };
constexpr Start kStarts[] = {Start::kForOldSize, Start::kForAnotherSize,
                             Start::kWithTheStreamingLimit};

InPlacePatch::Decoding begin(Start start, int fd, ByteView old, ThreadPool& pool) {
  if (start == Start::kForAnotherSize) return InPlacePatch::start(fd, old.size() + 1, pool);
  return InPlacePatch::start(fd, old.size(), pool, start == Start::kWithTheStreamingLimit);
}

// The parallel path with its fallback; `decided` tells whether the
// parallel path gave the outcome itself. The in-place form, which the patch
// operation uses, begun as `start` says, must decide alike and agree.
Outcome parallel_apply(ByteView old, const std::string& path, ThreadPool& pool, bool* decided,
                       Start start = Start::kForOldSize) {
  FileDescriptor fd = open_file(path);
  Outcome o;
  auto r = apply_patch_parallel(old, fd.get(), o.bytes, nullptr, pool);
  *decided = r.has_value();

  InPlacePatch in_place;
  auto q = in_place.run(begin(start, fd.get(), old, pool), old, nullptr);
  EXPECT_EQ(q.has_value(), r.has_value());
  if (!r) {
    EXPECT_TRUE(o.bytes.empty());
    return serial_apply(old, path);
  }
  o.ok = r->ok();
  if (!r->ok()) o.error = r->error().display();
  if (q) {
    Outcome p;
    p.ok = q->ok();
    if (!q->ok()) p.error = q->error().display();
    for (ByteView piece : in_place.pieces())
      p.bytes.insert(p.bytes.end(), piece.begin(), piece.end());
    if (!p.ok) p.bytes = o.bytes;  // what a failure leaves is unspecified
    EXPECT_EQ(p, o) << "in place";
  }
  // Streamed block by block into a sink, as the atomic patch runs it: the
  // same decision and outcome, and nothing left in the pieces.
  InPlacePatch streamed;
  Outcome s;
  MemorySink sink(s.bytes);
  auto t = streamed.run(InPlacePatch::start(fd.get(), old.size(), pool, true), old, nullptr, &sink);
  EXPECT_EQ(t.has_value(), r.has_value());
  if (t) {
    s.ok = t->ok();
    if (!t->ok()) s.error = t->error().display();
    if (!s.ok) s.bytes = o.bytes;
    EXPECT_EQ(s, o) << "streamed";
    EXPECT_TRUE(streamed.pieces().empty());
  }
  return o;
}

// Compares the two paths on one file, counting the verdicts.
struct Tally {
  int files = 0;
  int differed = 0;
  int parallel_decided = 0;
};

void compare(const std::string& name, const Bytes& file, ByteView old, const TempDir& dir,
             ThreadPool& pool, Tally& tally) {
  const std::string path = dir.file("p.bz2");
  test::write_file(path, file);
  bool decided = false;
  // Each file with one of the ways to begin, in turn.
  const Outcome parallel =
      parallel_apply(old, path, pool, &decided, kStarts[tally.files % std::size(kStarts)]);
  ++tally.files;
  const Outcome serial = serial_apply(old, path);
  if (!(parallel == serial)) ++tally.differed;
  EXPECT_EQ(parallel, serial) << name;
  if (decided) ++tally.parallel_decided;
}

class ParallelApplyTest : public testing::Test {
 protected:
  ParallelApplyTest() : pool_(4) {}
  ThreadPool pool_;
  TempDir dir_;
};

// Calls with the whole pool, and with one thread (which decode every block
// on the calling thread).
constexpr unsigned kCallThreads[] = {0, 1};

TEST_F(ParallelApplyTest, WellFormedStreamsAreAppliedInParallel) {
  const Bytes old = random_bytes(400000, 1);
  for (const unsigned threads : kCallThreads) {
    CallScope call(CallContext{threads, nullptr});
    for (const test::WellFormedCase& c : test::well_formed_cases()) {
      const std::string path = dir_.file("p.bz2");
      test::write_file(path, c.file());
      const Outcome serial = serial_apply(old, path);
      for (Start start : kStarts) {
        bool decided = false;
        EXPECT_EQ(parallel_apply(old, path, pool_, &decided, start), serial)
            << c.name << ", begun as " << static_cast<int>(start) << ", threads " << threads;
        EXPECT_TRUE(decided) << c.name << ": a well-formed stream fell back";
      }
    }
  }
}

TEST_F(ParallelApplyTest, DamagedFilesGiveTheSerialOutcome) {
  Tally tally;
  const Bytes old = random_bytes(120000, 1);
  for (const unsigned threads : kCallThreads) {
    CallScope call(CallContext{threads, nullptr});
    test::for_each_damaged_file([&](const std::string& name, const Bytes& file) {
      compare(name + (threads == 1 ? ", one thread" : ""), file, old, dir_, pool_, tally);
    });
  }
  EXPECT_EQ(tally.differed, 0);
  std::cout << "[ evidence ] " << tally.files << " damaged or truncated files compared, "
            << tally.differed << " differed, " << tally.parallel_decided
            << " decided by the parallel path\n";
}

TEST_F(ParallelApplyTest, StreamsThatDecodeToFarMoreThanTheNewFileAreHeldWithinTheLimit) {
  // A few hundred bytes of bzip2 each, decoding to hundreds of MiB: control
  // records that rebuild nothing, or counts that outrun the old file. The
  // parallel path must give the serial outcome itself, holding no more than
  // its limit allows beyond the new file (see `bound`).
  const Bytes old = random_bytes(1 << 20, 11);
  const std::uint64_t records = std::uint64_t{24} << 23;  // 2^23 empty entries
  const std::uint64_t big = std::uint64_t{64} << 20;
  struct Case {
    const char* name;
    Bytes head;
    std::uint64_t zeros;
    Outcome expected;  // bytes: the size of the new file, in zeros
  };
  const std::vector<Case> cases = {
      {"2^23 empty entries", {}, records, {true, {}, ""}},
      {"2^23 empty entries, then one cut short",
       {},
       records + 10,
       {false, {}, "unexpected end of file"}},
      {"an entry of 64 MiB of extra zeros",
       test::Stream{}.entry(0, big, 0).bytes,
       big,
       {true, Bytes(big, 0), ""}},
      {"64 MiB of diff bytes over a 1 MiB old file",
       test::Stream{}.entry(big, 0, 0).bytes,
       big,
       {false, {}, "unexpected end of file"}},
  };
  // Each time a decoder looks at the limit, all but the block the consumer
  // waits for fits in it; that block, decoded whole, may then grow to its
  // largest, while each thread that decodes (the pool's and the consumer's,
  // which helps) may take one decoder's arrays and decode one step more
  // before it looks again. A thread that is slow to look still holds what
  // its block decoded while the limit had room.
  const std::uint64_t per_thread = DecodeBudget::decoder_bytes('9') + kParallelDecodeStep;
  const std::uint64_t bound =
      parallel_decode_limit(old.size()) + kLargestDecodedBlock + (pool_.size() + 1) * per_thread;
  for (const Case& c : cases) {
    const std::string path = dir_.file("bomb.bz2");
    test::write_file(path, test::bzip2_with_zeros(c.head, c.zeros));
    FileDescriptor fd = open_file(path);
    InPlacePatch in_place;
    auto r = in_place.run(InPlacePatch::start(fd.get(), old.size(), pool_), old, nullptr);
    ASSERT_TRUE(r.has_value()) << c.name << ": fell back to the serial path";
    Outcome got;
    got.ok = r->ok();
    if (!r->ok()) got.error = r->error().display();
    for (ByteView piece : in_place.pieces())
      got.bytes.insert(got.bytes.end(), piece.begin(), piece.end());
    EXPECT_EQ(got, c.expected) << c.name;
    Outcome serial = serial_apply(old, path);
    if (!serial.ok) serial.bytes.clear();  // what a failure leaves is unspecified
    EXPECT_EQ(serial, c.expected) << c.name;
    EXPECT_LE(in_place.peak_memory(), bound) << c.name;
    EXPECT_GT(in_place.peak_memory(), 0u) << c.name;

    // Streamed into a sink, the new bytes are not held, and neither is more
    // than the streaming limit whatever the old file's size. (The cases of
    // empty entries rebuild nothing to stream.)
    if (c.head.empty()) continue;
    InPlacePatch streamed;
    Outcome sunk;
    MemorySink sink(sunk.bytes);
    auto s =
        streamed.run(InPlacePatch::start(fd.get(), old.size(), pool_, true), old, nullptr, &sink);
    ASSERT_TRUE(s.has_value()) << c.name << ": streamed, fell back to the serial path";
    sunk.ok = s->ok();
    if (!s->ok()) {
      sunk.error = s->error().display();
      sunk.bytes.clear();
    }
    EXPECT_EQ(sunk, c.expected) << c.name << ", streamed";
    EXPECT_LE(streamed.peak_memory(),
              streaming_decode_limit(pool_.size()) + (std::uint64_t{32} << 20))
        << c.name;
  }
}

TEST_F(ParallelApplyTest, ADecodingThatCouldNotBeBegunSendsTheCallerToTheSerialPath) {
  // start() gives an empty decoding when memory runs out; run() must then
  // decide nothing and hold nothing.
  const Bytes old = random_bytes(1000, 3);
  InPlacePatch in_place;
  EXPECT_FALSE(InPlacePatch::Decoding());
  EXPECT_FALSE(in_place.run(InPlacePatch::Decoding(), old, nullptr).has_value());
  EXPECT_TRUE(in_place.pieces().empty());
  EXPECT_EQ(in_place.stream_end(), 0u);
}

}  // namespace
}  // namespace bzdelta
