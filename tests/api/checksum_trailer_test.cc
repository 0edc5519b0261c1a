// The checksum trailer through the public API: what diff appends with
// DiffOptions::checksum, and how patch_bytes and patch_files treat a wrong
// old file, a wrong result, and a trailer that is damaged.
#include <bzdelta/bzdelta.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "format/patch_trailer.h"
#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::edited_with_moves;
using test::file_exists;
using test::random_bytes;
using test::read_file;
using test::TempDir;
using test::write_file;

const std::string kOldMismatch = "old file does not match the patch";
const std::string kNewMismatch = "patched file does not match the patch";
const std::string kDamaged = "patch checksum trailer is damaged";

struct Pair {
  Bytes old;
  Bytes neu;
  Bytes bare;     // the patch without a trailer
  Bytes checked;  // with it
};

Pair make_pair(std::size_t size, std::uint64_t seed) {
  Pair p;
  p.old = random_bytes(size, seed);
  p.neu = edited_with_moves(p.old, seed + 1, 6);
  DiffOptions with;
  with.checksum = true;
  auto bare = diff_bytes(p.old, p.neu);
  auto checked = diff_bytes(p.old, p.neu, with);
  EXPECT_TRUE(bare.ok() && checked.ok());
  if (bare.ok()) p.bare = *bare;
  if (checked.ok()) p.checked = *checked;
  return p;
}

Bytes with_tail(Bytes patch, ByteView tail) {
  patch.insert(patch.end(), tail.begin(), tail.end());
  return patch;
}

// How a patch is applied: in memory, or through files with the serial and
// the parallel decoder. Each gives the rebuilt bytes or the error's text,
// and tells whether anything was written at the new path (which starts out
// holding "before").
struct Outcome {
  bool ok = false;
  Bytes rebuilt;
  std::string error;
  bool new_file_untouched = true;
};

using Applier = std::function<Outcome(const Bytes& old, const Bytes& patch)>;

Outcome in_memory(const Bytes& old, const Bytes& patch) {
  Outcome out;
  auto r = patch_bytes(old, patch);
  out.ok = r.ok();
  if (r.ok()) out.rebuilt = *r;
  else out.error = r.error().display();
  return out;
}

Outcome through_files(const Bytes& old, const Bytes& patch, bool parallel, bool atomic = false) {
  TempDir dir;
  write_file(dir.file("old"), old);
  write_file(dir.file("patch"), patch);
  const Bytes before = test::to_bytes("before");
  write_file(dir.file("new"), before);
  PatchOptions options;
  options.parallel_decoding = parallel;
  options.atomic = atomic;
  auto r = patch_files(dir.file("old"), dir.file("new"), dir.file("patch"), options);
  Outcome out;
  out.ok = r.ok();
  if (!r.ok()) out.error = r.error().display();
  out.rebuilt = read_file(dir.file("new"));
  out.new_file_untouched = out.rebuilt == before;
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"new", "old", "patch"}));
  return out;
}

// verify_files (serial or parallel) and verify_bytes must end as patch_bytes
// does, telling the new file's size and whether the trailer checked both
// files; patch_bytes's outcome stands for theirs in the tests.
Outcome verified(const Bytes& old, const Bytes& patch, bool parallel) {
  const Outcome out = in_memory(old, patch);
  TempDir dir;
  write_file(dir.file("old"), old);
  write_file(dir.file("patch"), patch);
  PatchOptions options;
  options.parallel_decoding = parallel;
  bool checked_by_patch = false;
  PatchOptions patch_options;
  patch_options.checked = &checked_by_patch;
  (void)patch_bytes(old, patch, patch_options);
  for (auto r : {verify_files(dir.file("old"), dir.file("patch"), options),
                 verify_bytes(old, patch, options)}) {
    EXPECT_EQ(r ? std::string() : r.error().display(), out.error);
    if (r && out.ok) {
      EXPECT_EQ(r->new_size, out.rebuilt.size());
      EXPECT_EQ(r->checked, checked_by_patch);
    }
  }
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"old", "patch"}));
  return out;
}

const struct {
  const char* name;
  Applier apply;
  bool files;  // slower: the long loops run it on a sample
} kAppliers[] = {
    {"patch_bytes", in_memory, false},
    {"patch_files serial",
     [](const Bytes& o, const Bytes& p) { return through_files(o, p, false); }, true},
    {"patch_files parallel",
     [](const Bytes& o, const Bytes& p) { return through_files(o, p, true); }, true},
    // Streamed into a temporary file: the new bytes are hashed as they go
    // by, or read back when the trailer was not expected.
    {"patch_files atomic serial",
     [](const Bytes& o, const Bytes& p) { return through_files(o, p, false, true); }, true},
    {"patch_files atomic parallel",
     [](const Bytes& o, const Bytes& p) { return through_files(o, p, true, true); }, true},
    {"verify serial", [](const Bytes& o, const Bytes& p) { return verified(o, p, false); }, true},
    {"verify parallel", [](const Bytes& o, const Bytes& p) { return verified(o, p, true); }, true},
};

TEST(ChecksumTrailer, DiffAppendsTheTrailerOfThePairToTheSameStream) {
  const Pair p = make_pair(200000, 3);
  ASSERT_EQ(p.checked.size(), p.bare.size() + kTrailerSize);
  EXPECT_TRUE(std::equal(p.bare.begin(), p.bare.end(), p.checked.begin()));
  const TrailerLookup found = find_trailer(ByteView(p.checked).subspan(p.bare.size()));
  ASSERT_EQ(found.state, TrailerLookup::State::kWellFormed);
  EXPECT_EQ(found.trailer,
            (PatchTrailer{p.old.size(), p.neu.size(), sha256(p.old), sha256(p.neu)}));
  EXPECT_EQ(find_trailer(p.bare).state, TrailerLookup::State::kAbsent);

  // The file form writes the same bytes, also over one of its inputs.
  TempDir dir;
  write_file(dir.file("old"), p.old);
  write_file(dir.file("new"), p.neu);
  DiffOptions with;
  with.checksum = true;
  ASSERT_TRUE(diff_files(dir.file("old"), dir.file("new"), dir.file("patch"), with).ok());
  EXPECT_EQ(read_file(dir.file("patch")), p.checked);
  ASSERT_TRUE(diff_files(dir.file("old"), dir.file("new"), dir.file("patch")).ok());
  EXPECT_EQ(read_file(dir.file("patch")), p.bare);
  ASSERT_TRUE(diff_files(dir.file("old"), dir.file("new"), dir.file("new"), with).ok());
  EXPECT_EQ(read_file(dir.file("new")), p.checked);
}

TEST(ChecksumTrailer, RightOldFileRebuildsTheNewOneEverywhere) {
  for (std::size_t size : {0, 1, 5000, 300000}) {
    const Pair p = make_pair(size, size + 10);
    for (const auto& a : kAppliers) {
      const Outcome out = a.apply(p.old, p.checked);
      EXPECT_TRUE(out.ok) << a.name << ", size " << size << ": " << out.error;
      EXPECT_EQ(out.rebuilt, p.neu) << a.name << ", size " << size;
    }
  }
}

TEST(ChecksumTrailer, WrongOldFileIsRefusedAndNothingWritten) {
  const Pair p = make_pair(60000, 20);
  Bytes one_byte = p.old;
  one_byte[30000] ^= 0x01;
  Bytes two_bytes = p.old;
  two_bytes[10] ^= 0x40;
  two_bytes[59999] ^= 0x02;
  const Bytes shorter(p.old.begin(), p.old.end() - 1);
  Bytes longer = p.old;
  longer.push_back(0);
  const struct {
    const char* what;
    Bytes old;
  } cases[] = {
      {"same size, one byte changed", one_byte},
      {"same size, two bytes changed", two_bytes},
      {"shorter", shorter},
      {"longer", longer},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    for (const auto& a : kAppliers) {
      const Outcome out = a.apply(c.old, p.checked);
      EXPECT_FALSE(out.ok) << a.name << ": " << c.what;
      EXPECT_EQ(out.error, kOldMismatch) << a.name << ": " << c.what;
      EXPECT_TRUE(out.new_file_untouched) << a.name << ": " << c.what;
    }
  }
  // Without the trailer nothing can tell: a same-size old file with a byte
  // changed gives a wrong new file, and success.
  for (const auto& a : kAppliers) {
    const Outcome out = a.apply(one_byte, p.bare);
    EXPECT_TRUE(out.ok) << a.name;
    EXPECT_EQ(out.rebuilt.size(), p.neu.size()) << a.name;
    EXPECT_NE(out.rebuilt, p.neu) << a.name;
  }
}

TEST(ChecksumTrailer, ResultThatDoesNotMatchIsRefused) {
  const Pair p = make_pair(40000, 30);
  const PatchTrailer right{p.old.size(), p.neu.size(), sha256(p.old), sha256(p.neu)};
  PatchTrailer wrong_hash = right;
  wrong_hash.new_hash[5] ^= 1;
  PatchTrailer wrong_size = right;
  wrong_size.new_size += 1;
  PatchTrailer wrong_old = right;
  wrong_old.old_hash[31] ^= 0x80;
  const struct {
    const char* what;
    PatchTrailer trailer;
    std::string error;
  } cases[] = {
      {"new hash", wrong_hash, kNewMismatch},
      {"new size", wrong_size, kNewMismatch},
      {"old hash", wrong_old, kOldMismatch},
  };
  for (const auto& c : cases) {
    const Bytes patch = with_tail(p.bare, encode_trailer(c.trailer));
    for (const auto& a : kAppliers) {
      const Outcome out = a.apply(p.old, patch);
      EXPECT_EQ(out.error, c.error) << a.name << ": " << c.what;
      EXPECT_TRUE(out.new_file_untouched) << a.name << ": " << c.what;
    }
  }
}

// Damage that hides the magic leaves bytes after the stream that are no
// trailer, ignored as always; any other damage is refused. Either way the
// stream's own checksums stand behind the bytes written.
TEST(ChecksumTrailer, DamagedTrailerIsRefusedOrIgnoredNeverWrongBytes) {
  const Pair p = make_pair(20000, 40);
  const std::size_t at = p.bare.size();
  for (const std::uint8_t flip : {0x01, 0x80, 0xff}) {
    for (std::size_t i = 0; i < kTrailerSize; ++i) {
      Bytes patch = p.checked;
      patch[at + i] ^= flip;
      const bool magic_hit = i < kTrailerMagic.size();
      for (const auto& a : kAppliers) {
        if (a.files && i % 13 != 0) continue;
        const Outcome out = a.apply(p.old, patch);
        const std::string where = std::string(a.name) + ", byte " + std::to_string(i);
        if (magic_hit) {
          EXPECT_TRUE(out.ok) << where;
          EXPECT_EQ(out.rebuilt, p.neu) << where;
        } else {
          EXPECT_EQ(out.error, kDamaged) << where;
          EXPECT_TRUE(out.new_file_untouched) << where;
        }
      }
    }
  }
  // Cut short: while the magic is whole the trailer is refused; with less
  // of it left it cannot be told from other trailing bytes.
  for (std::size_t left = 0; left < kTrailerSize; ++left) {
    const Bytes patch(p.checked.begin(), p.checked.begin() + at + left);
    for (const auto& a : kAppliers) {
      if (a.files && left % 17 != 0 && left + 1 != kTrailerMagic.size()) continue;
      const Outcome out = a.apply(p.old, patch);
      const std::string where = std::string(a.name) + ", " + std::to_string(left) + " bytes left";
      if (left >= kTrailerMagic.size()) {
        EXPECT_EQ(out.error, kDamaged) << where;
        EXPECT_TRUE(out.new_file_untouched) << where;
      } else {
        EXPECT_TRUE(out.ok) << where;
        EXPECT_EQ(out.rebuilt, p.neu) << where;
      }
    }
  }
}

// The trailer is the one right after the stream, whatever follows it:
// bytes appended to a patch with a trailer leave it checked, and bytes
// appended to a bare patch leave it unchecked, however they end.
TEST(ChecksumTrailer, BytesAfterTheTrailerLeaveItChecked) {
  const Pair p = make_pair(30000, 70);
  const Pair other = make_pair(30000, 80);
  Bytes wrong_old = p.old;
  wrong_old[12345] ^= 0x10;
  const Bytes foreign_trailer(other.checked.end() - kTrailerSize, other.checked.end());
  const struct {
    const char* what;
    Bytes tail;
  } tails[] = {
      {"1 byte", Bytes(1, 0)},
      {"2 bytes", Bytes(2, 0xff)},
      {"8 bytes", random_bytes(8, 1)},
      {"103 bytes", random_bytes(103, 2)},
      {"104 bytes", random_bytes(104, 3)},
      {"4096 zeros", Bytes(4096, 0)},
      {"another trailer", foreign_trailer},
      {"the same patch again", p.checked},
  };
  for (const auto& t : tails) {
    for (const auto& a : kAppliers) {
      const std::string where = std::string(a.name) + ", " + t.what;
      const Outcome wrong = a.apply(wrong_old, with_tail(p.checked, t.tail));
      EXPECT_EQ(wrong.error, kOldMismatch) << where;
      EXPECT_TRUE(wrong.new_file_untouched) << where;
      const Outcome right = a.apply(p.old, with_tail(p.checked, t.tail));
      EXPECT_TRUE(right.ok) << where << ": " << right.error;
      EXPECT_EQ(right.rebuilt, p.neu) << where;
      // A bare stream followed by the same bytes: nothing to check against
      // (but where they are a trailer themselves, as TrailerOfAnotherPatch).
      if (find_trailer(t.tail).state != TrailerLookup::State::kAbsent) continue;
      const Outcome bare = a.apply(wrong_old, with_tail(p.bare, t.tail));
      EXPECT_TRUE(bare.ok) << where << ": " << bare.error;
      EXPECT_EQ(bare.rebuilt.size(), p.neu.size()) << where;
    }
  }
}

TEST(ChecksumTrailer, TrailerOfAnotherPatch) {
  const Pair p = make_pair(30000, 50);
  const Pair other = make_pair(30000, 60);
  // Another pair's trailer: its old file is not this one.
  const Bytes foreign(other.checked.end() - kTrailerSize, other.checked.end());
  // The trailer of a patch from the same old file to another new one.
  DiffOptions with;
  with.checksum = true;
  auto sibling = diff_bytes(p.old, other.neu, with);
  ASSERT_TRUE(sibling.ok());
  const Bytes same_old(sibling->end() - kTrailerSize, sibling->end());
  const struct {
    const char* what;
    Bytes patch;
    std::string error;
  } cases[] = {
      {"another pair's", with_tail(p.bare, foreign), kOldMismatch},
      {"same old, another new", with_tail(p.bare, same_old), kNewMismatch},
  };
  for (const auto& c : cases) {
    for (const auto& a : kAppliers) {
      const Outcome out = a.apply(p.old, c.patch);
      EXPECT_EQ(out.error, c.error) << a.name << ": " << c.what;
      EXPECT_TRUE(out.new_file_untouched) << a.name << ": " << c.what;
    }
  }
}

}  // namespace
}  // namespace bzdelta
