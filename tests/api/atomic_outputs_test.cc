// Atomic outputs through the public API: the same bytes as an output
// written in place, what becomes of the file at the target path (its
// permission bits, links), streaming of the new file into the temporary
// file, and what a failure leaves (the target as it was, no temporary
// file).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "bzdelta/bzdelta.h"
#include "common/file_io.h"
#include "common/replace_on_commit.h"
#include "support/bad_patches.h"
#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using Pair = test::EditedPair;
using test::file_exists;
using test::list_dir;
using test::read_file;
using test::TempDir;
using test::to_bytes;
using test::write_file;

std::string describe(const IoResult<void>& r) { return r ? "ok" : r.error().display(); }

ino_t inode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// The temporary files ".NAME.bzdelta-XXXXXXXX" in a folder.
std::vector<std::string> temporaries(const std::string& folder) {
  std::vector<std::string> found;
  for (const std::string& name : list_dir(folder))
    if (name.find(".bzdelta-") != std::string::npos) found.push_back(name);
  return found;
}

PatchOptions patch_options(bool atomic, bool parallel) {
  PatchOptions o;
  o.atomic = atomic;
  o.parallel_decoding = parallel;
  return o;
}

TEST(AtomicOutputs, WriteTheBytesAnOutputInPlaceGets) {
  struct Case {
    const char* name;
    Bytes old, neu;
  };
  const Pair large(3 << 20, 1);
  const Pair small(5000, 2);
  const std::vector<Case> cases = {
      {"several bzip2 blocks", large.old, large.neu},
      {"one small block", small.old, small.neu},
      {"an empty new file", small.old, {}},
      {"an empty old file", {}, small.neu},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string old = dir.file("old"), neu = dir.file("new");
    write_file(old, c.old);
    write_file(neu, c.neu);
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (parallel ? ", parallel" : ", serial"));
      DiffOptions in_place, atomic;
      in_place.parallel_compression = atomic.parallel_compression = parallel;
      atomic.atomic = true;
      ASSERT_EQ(describe(diff_files(old, neu, dir.file("p0"), in_place)), "ok");
      ASSERT_EQ(describe(diff_files(old, neu, dir.file("p1"), atomic)), "ok");
      EXPECT_EQ(read_file(dir.file("p1")), read_file(dir.file("p0")));

      for (bool streamed : {false, true}) {
        const std::string out = dir.file(streamed ? "n1" : "n0");
        ASSERT_EQ(
            describe(patch_files(old, out, dir.file("p0"), patch_options(streamed, parallel))),
            "ok");
        EXPECT_EQ(read_file(out), c.neu);
      }
      // In place: the new file is the old file, or the patch file.
      for (const char* input : {"old", "patch"}) {
        SCOPED_TRACE(std::string("the new file is the ") + input + " file");
        write_file(dir.file("old copy"), c.old);
        write_file(dir.file("patch copy"), read_file(dir.file("p0")));
        const std::string old_copy = dir.file("old copy"), patch_copy = dir.file("patch copy");
        const std::string out = std::string(input) == "old" ? old_copy : patch_copy;
        ASSERT_EQ(describe(patch_files(old_copy, out, patch_copy, patch_options(true, parallel))),
                  "ok");
        EXPECT_EQ(read_file(out), c.neu);
      }
      EXPECT_TRUE(temporaries(dir.path()).empty());
    }
  }
}

TEST(AtomicOutputs, WhatBecomesOfTheTarget) {
  // The output is a new file renamed over the target: a new inode with the
  // permission bits of the file it replaces. A symbolic link is followed,
  // so the file it points to is replaced (or created) and the link stays;
  // a replaced hard link becomes a file of its own. A FIFO cannot be
  // replaced by a file and is written in place.
  const Pair pair(200000, 3);
  enum class Kind { kMissing, kFile, kLink, kDanglingLink, kHardLink, kFifo };
  struct Case {
    const char* name;
    Kind kind;
    bool diff;
  };
  const std::vector<Case> cases = {
      {"patch: no file yet", Kind::kMissing, false},
      {"patch: a file of mode 0640", Kind::kFile, false},
      {"patch: a link to a file", Kind::kLink, false},
      {"patch: a link to a missing file", Kind::kDanglingLink, false},
      {"patch: a hard link", Kind::kHardLink, false},
      {"patch: a FIFO", Kind::kFifo, false},
      {"diff: a file of mode 0640", Kind::kFile, true},
      {"diff: a link to a file", Kind::kLink, true},
      {"diff: a FIFO", Kind::kFifo, true},
  };
  for (const Case& c : cases) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (parallel ? ", parallel" : ", serial"));
      TempDir dir;
      const std::string old = dir.file("old"), neu = dir.file("new"), patch = dir.file("patch");
      write_file(old, pair.old);
      write_file(neu, pair.neu);
      ASSERT_TRUE(diff_files(old, neu, patch).ok());
      const Bytes expected = c.diff ? read_file(patch) : pair.neu;
      const std::string target = dir.file("target"), real = dir.file("real");
      const Bytes before = to_bytes("before");
      switch (c.kind) {
        case Kind::kMissing: break;
        case Kind::kFile:
          write_file(target, before);
          ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
          break;
        case Kind::kLink:
          write_file(real, before);
          ASSERT_EQ(::chmod(real.c_str(), 0604), 0);
          ASSERT_EQ(::symlink("real", target.c_str()), 0);
          break;
        case Kind::kDanglingLink: ASSERT_EQ(::symlink("real", target.c_str()), 0); break;
        case Kind::kHardLink:
          write_file(real, before);
          ASSERT_EQ(::link(real.c_str(), target.c_str()), 0);
          break;
        case Kind::kFifo: ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0); break;
      }
      const bool existed = c.kind == Kind::kFile || c.kind == Kind::kHardLink;
      const ino_t inode = existed ? inode_of(target) : 0;

      // A FIFO's reader, started before the writer opens it.
      Bytes from_fifo;
      std::thread reader;
      if (c.kind == Kind::kFifo) {
        reader = std::thread([&] {
          FileDescriptor fd(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
          std::uint8_t buf[65536];
          for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
            from_fifo.insert(from_fifo.end(), buf, buf + n);
        });
      }
      IoResult<void> r;
      if (c.diff) {
        DiffOptions o;
        o.atomic = true;
        o.parallel_compression = parallel;
        r = diff_files(old, neu, target, o);
      } else {
        r = patch_files(old, target, patch, patch_options(true, parallel));
      }
      if (reader.joinable()) reader.join();
      ASSERT_EQ(describe(r), "ok");

      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      switch (c.kind) {
        case Kind::kMissing:
          EXPECT_TRUE(S_ISREG(st.st_mode));
          EXPECT_EQ(read_file(target), expected);
          break;
        case Kind::kFile:
          EXPECT_EQ(read_file(target), expected);
          EXPECT_EQ(st.st_mode & 07777, 0640u);
          EXPECT_NE(st.st_ino, inode);
          break;
        case Kind::kLink:
        case Kind::kDanglingLink:
          EXPECT_TRUE(S_ISLNK(st.st_mode));
          EXPECT_EQ(read_file(real), expected);
          if (c.kind == Kind::kLink) {
            ASSERT_EQ(::stat(real.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0604u);
          }
          break;
        case Kind::kHardLink:
          EXPECT_EQ(read_file(target), expected);
          EXPECT_EQ(read_file(real), before);
          EXPECT_NE(st.st_ino, inode);
          break;
        case Kind::kFifo:
          EXPECT_TRUE(S_ISFIFO(st.st_mode));
          EXPECT_EQ(from_fifo, expected);
          break;
      }
      EXPECT_TRUE(temporaries(dir.path()).empty());
    }
  }
}

TEST(AtomicOutputs, TheNewFileStreamsIntoTheTemporaryFile) {
  // While an atomic patch is applied its temporary file grows, and the
  // target keeps its old contents until the rename.
  const Pair pair(3 << 20, 4);
  TempDir dir;
  const std::string old = dir.file("old"), neu = dir.file("new"), patch = dir.file("patch");
  write_file(old, pair.old);
  write_file(neu, pair.neu);
  ASSERT_TRUE(diff_files(old, neu, patch).ok());
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel" : "serial");
    const std::string target = dir.file("target");
    write_file(target, "before");
    off_t largest = 0;
    bool target_changed = false;
    PatchOptions o = patch_options(true, parallel);
    o.progress = [&](ProgressPhase, std::uint64_t, std::uint64_t) {
      for (const std::string& name : temporaries(dir.path())) {
        struct stat st {};
        if (::stat(dir.file(name).c_str(), &st) == 0) largest = std::max(largest, st.st_size);
      }
      if (read_file(target) != to_bytes("before")) target_changed = true;
    };
    ASSERT_EQ(describe(patch_files(old, target, patch, o)), "ok");
    EXPECT_EQ(read_file(target), pair.neu);
    EXPECT_GT(largest, 0) << "nothing was written before the end";
    EXPECT_FALSE(target_changed);
    EXPECT_TRUE(temporaries(dir.path()).empty());
  }
}

TEST(AtomicOutputs, ADiffLeavesThePatchFileUntilItIsComplete) {
  // Written in place, the patch file is truncated once the inputs are
  // read, before the indexing; an atomic diff leaves it as it was through
  // the indexing and the scan.
  const Pair pair(1 << 20, 5);
  TempDir dir;
  const std::string old = dir.file("old"), neu = dir.file("new"), patch = dir.file("patch");
  write_file(old, pair.old);
  write_file(neu, pair.neu);
  for (bool atomic : {false, true}) {
    SCOPED_TRACE(atomic ? "atomic" : "in place");
    write_file(patch, "previous patch");
    std::vector<std::uint64_t> sizes_seen;  // of the patch file, at each report
    DiffOptions o;
    o.atomic = atomic;
    o.progress = [&](ProgressPhase, std::uint64_t, std::uint64_t) {
      sizes_seen.push_back(read_file(patch).size());
    };
    ASSERT_EQ(describe(diff_files(old, neu, patch, o)), "ok");
    ASSERT_FALSE(sizes_seen.empty());
    const std::uint64_t previous = std::string("previous patch").size();
    if (atomic) {
      EXPECT_TRUE(std::all_of(sizes_seen.begin(), sizes_seen.end(),
                              [&](std::uint64_t n) { return n == previous; }));
    } else {
      EXPECT_NE(sizes_seen.front(), previous);
    }
    EXPECT_EQ(patch_files(old, dir.file("rebuilt"), patch).ok(), true);
    EXPECT_EQ(read_file(dir.file("rebuilt")), pair.neu);
  }
}

TEST(AtomicOutputs, AFailureLeavesTheTargetAndNoTemporaryFile) {
  // Every named bad patch file, serially and in parallel, with and without
  // a file at the new path: the error of the patch written in place, the
  // target as it was, and the folder as it was.
  for (const test::BadPatch& bad : test::bad_patches()) {
    for (bool parallel : {false, true}) {
      for (bool existing : {false, true}) {
        SCOPED_TRACE(bad.label() + (parallel ? ", parallel" : ", serial") +
                     (existing ? ", over a file" : ""));
        TempDir dir;
        const std::string old = dir.file("old"), patch = dir.file("patch"),
                          target = dir.file("target");
        write_file(old, bad.old);
        write_file(patch, bad.file);
        if (existing) write_file(target, "before");
        const std::vector<std::string> files = list_dir(dir.path());
        EXPECT_EQ(describe(patch_files(old, target, patch, patch_options(true, parallel))),
                  bad.error);
        EXPECT_EQ(list_dir(dir.path()), files);
        if (existing) {
          EXPECT_EQ(read_file(target), to_bytes("before"));
        } else {
          EXPECT_FALSE(file_exists(target));
        }
      }
    }
  }
}

TEST(AtomicOutputs, ACheckedPatchReplacesTheTargetOnlyWithTheRightBytes) {
  // With a checksum trailer, a wrong old file (same size, one byte changed;
  // shorter) fails with the trailer's error, leaving the target and no
  // temporary file; the right one rebuilds the new file.
  const Pair pair(2 << 20, 6);
  Bytes same_size = pair.old;
  same_size[12345] ^= 1;
  const Bytes shorter(pair.old.begin(), pair.old.end() - 1);
  struct Case {
    const char* name;
    Bytes old;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"the right old file", pair.old, "ok"},
      {"one byte changed", same_size, "old file does not match the patch"},
      {"one byte shorter", shorter, "old file does not match the patch"},
  };
  TempDir dir;
  write_file(dir.file("old"), pair.old);
  write_file(dir.file("new"), pair.neu);
  DiffOptions checked;
  checked.checksum = true;
  ASSERT_EQ(describe(diff_files(dir.file("old"), dir.file("new"), dir.file("patch"), checked)),
            "ok");
  for (const Case& c : cases) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (parallel ? ", parallel" : ", serial"));
      write_file(dir.file("given"), c.old);
      write_file(dir.file("target"), "before");
      EXPECT_EQ(describe(patch_files(dir.file("given"), dir.file("target"), dir.file("patch"),
                                     patch_options(true, parallel))),
                c.outcome);
      EXPECT_EQ(read_file(dir.file("target")),
                std::string(c.outcome) == "ok" ? pair.neu : to_bytes("before"));
      EXPECT_TRUE(temporaries(dir.path()).empty());
    }
  }
}

TEST(AtomicOutputs, CanBeReplacedOnlyByAFileWhereAFileOrNothingIs) {
  TempDir dir;
  write_file(dir.file("file"), "x");
  ASSERT_EQ(::symlink("file", dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink("missing", dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    bool replaceable;
  };
  for (const Case& c : {Case{dir.file("file"), true}, Case{dir.file("link"), true},
                        Case{dir.file("dangling"), true}, Case{dir.file("missing"), true},
                        Case{dir.file("folder"), false}, Case{dir.file("fifo"), false},
                        Case{"/dev/null", false}, Case{std::string("a\0b", 3), false}}) {
    EXPECT_EQ(can_be_replaced(c.path), c.replaceable) << c.path;
  }
}

}  // namespace
}  // namespace bzdelta
