// The parallel apply path against the serial one: through
// apply_patch_parallel and InPlacePatch (with the serial fallback, as
// patch_files runs them) every file must give exactly the serial outcome.
#include "patch/parallel_apply.h"

#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "bzip2/reader.h"
#include "patch/apply_patch.h"
#include "support/bzip2_cases.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using testing::random_bytes;
using testing::open_file;
using testing::Outcome;
using testing::TempDir;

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

// The parallel path with its fallback; `decided` tells whether the
// parallel path gave the outcome itself. The in-place form, which the patch
// operation uses, must decide alike and agree.
Outcome parallel_apply(ByteView old, const std::string& path, ThreadPool& pool, bool* decided) {
  FileDescriptor fd = open_file(path);
  Outcome o;
  auto r = apply_patch_parallel(old, fd.get(), o.bytes, nullptr, pool);
  *decided = r.has_value();

  InPlacePatch in_place;
  auto q = in_place.run(old, fd.get(), nullptr, pool);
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
    for (ByteView piece : in_place.pieces()) p.bytes.insert(p.bytes.end(), piece.begin(), piece.end());
    if (!p.ok) p.bytes = o.bytes;  // what a failure leaves is unspecified
    EXPECT_EQ(p, o) << "in place";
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
  testing::write_file(path, file);
  ++tally.files;
  bool decided = false;
  const Outcome parallel = parallel_apply(old, path, pool, &decided);
  const Outcome serial = serial_apply(old, path);
  if (!(parallel == serial)) ++tally.differed;
  EXPECT_EQ(parallel, serial) << name;
  if (decided) ++tally.parallel_decided;
}

class ParallelApplyTest : public ::testing::Test {
 protected:
  ParallelApplyTest() : pool_(4) {}
  ThreadPool pool_;
  TempDir dir_;
};

TEST_F(ParallelApplyTest, WellFormedStreamsAreAppliedInParallel) {
  const Bytes old = random_bytes(400000, 1);
  for (const testing::WellFormedCase& c : testing::well_formed_cases()) {
    const std::string path = dir_.file("p.bz2");
    testing::write_file(path, c.file());
    bool decided = false;
    EXPECT_EQ(parallel_apply(old, path, pool_, &decided), serial_apply(old, path)) << c.name;
    EXPECT_TRUE(decided) << c.name << ": a well-formed stream fell back";
  }
}

TEST_F(ParallelApplyTest, DamagedFilesGiveTheSerialOutcome) {
  Tally tally;
  const Bytes old = random_bytes(120000, 1);
  testing::for_each_damaged_file([&](const std::string& name, const Bytes& file) {
    compare(name, file, old, dir_, pool_, tally);
  });
  EXPECT_EQ(tally.differed, 0);
  std::cout << "[ evidence ] " << tally.files << " damaged or truncated files compared, "
            << tally.differed << " differed, " << tally.parallel_decided
            << " decided by the parallel path\n";
}

}  // namespace
}  // namespace bzdelta
