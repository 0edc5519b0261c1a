// The platform layer, called directly: what every implementation promises
// (the POSIX one here, in both its Linux and its portable configuration).
#include "common/platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__) && !defined(BZDELTA_PORTABLE_POSIX)
#include <sched.h>
// Chooses the checks built on Linux interfaces: the affinity mask, the runnable-thread count and
// smaps. A Linux build with BZDELTA_PORTABLE_POSIX leaves it undefined and runs the portable
// expectations instead.
#define BZDELTA_TEST_LINUX_FEATURES 1
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/file_io.h"
#include "common/growable_bytes.h"
#include "common/mapped_memory.h"
#include "support/sanitizer.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::TempDir;

Bytes text_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// --- Error texts: the same on every platform, for the errors file
// operations give.

TEST(PlatformErrors, TextsOfFileErrors) {
  const struct {
    int number;
    const char* text;
  } kCases[] = {
      {ENOENT, "No such file or directory"},
      {EACCES, "Permission denied"},
      {EISDIR, "Is a directory"},
      {ENOSPC, "No space left on device"},
      {EEXIST, "File exists"},
      {ENOTDIR, "Not a directory"},
      {EROFS, "Read-only file system"},
      {EBADF, "Bad file descriptor"},
      {ENOMEM, "Cannot allocate memory"},
      {EINVAL, "Invalid argument"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(platform::error_text(c.number), c.text) << c.number;
    // On Linux, where ENOENT is 2, display() has to give "No such file or directory (os error 2)":
    // the text from error_text plus the number.
    EXPECT_EQ(IoError::os(c.number).display(),
              std::string(c.text) + " (os error " + std::to_string(c.number) + ")");
  }
}

TEST(PlatformErrors, UnknownNumbersStillNameTheirNumber) {
  // Neither number is an errno value in use, so no fixed text can be expected. The wording stays
  // free, but it has to contain the number in decimal.
  for (int number : {4321, 99999}) {
    const std::string text = platform::error_text(number);
    EXPECT_FALSE(text.empty());
    EXPECT_NE(text.find(std::to_string(number)), std::string::npos) << text;
  }
}

// --- Files.

TEST(PlatformFiles, OpeningFailsWithTheErrorNumber) {
  TempDir dir;
  test::write_file(dir.file("present"), text_bytes("x"));
  const struct {
    const char* name;
    // A plain function pointer, so the platform functions go in directly. create_exclusive takes a
    // second argument and goes through a lambda without captures, which converts to the same
    // pointer type.
    IoResult<int> (*open)(const PathString&);
    std::string path;
    int error;
  } kCases[] = {
      {"read missing", platform::open_for_reading, dir.file("missing"), ENOENT},
      {"read under a file", platform::open_for_reading, dir.file("present") + "/x", ENOTDIR},
      {"write a directory", platform::open_for_writing, dir.path(), EISDIR},
      {"write in a missing folder", platform::open_for_writing, dir.file("no/such"), ENOENT},
      {"create existing", [](const PathString& p) { return platform::create_exclusive(p, true); },
       dir.file("present"), EEXIST},
  };
  for (const auto& c : kCases) {
    auto r = c.open(c.path);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().os_error(), c.error) << c.name;
  }
}

TEST(PlatformFiles, DescriptorsAreCloseOnExec) {
  TempDir dir;
  test::write_file(dir.file("f"), text_bytes("x"));
  const struct {
    const char* name;
    IoResult<int> (*open)(const PathString&);
    std::string path;
  } kCases[] = {
      {"reading", platform::open_for_reading, dir.file("f")},
      {"writing", platform::open_for_writing, dir.file("g")},
      {"exclusive", [](const PathString& p) { return platform::create_exclusive(p, false); },
       dir.file("h")},
  };
  for (const auto& c : kCases) {
    auto r = c.open(c.path);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().display();
    FileDescriptor fd(*r);
    // F_GETFD reads the flags of the descriptor, which are separate from the open file's status
    // flags that F_GETFL gives.
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
    auto copy = platform::duplicate(fd.get());
    ASSERT_TRUE(copy.ok()) << c.name;
    FileDescriptor second(*copy);
    EXPECT_NE(second.get(), fd.get());
    // Close-on-exec belongs to one descriptor and is not inherited by a copy: a plain dup() would
    // clear it. The duplicate therefore needs its own check.
    EXPECT_NE(::fcntl(second.get(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
  }
}

TEST(PlatformFiles, NewFilesGetTheirBits) {
  TempDir dir;
  // The umask takes bits away from each newly created file, so it is pinned to make the expected
  // modes independent of the environment. Default bits of 0666 become 0644 under 022, while 0600
  // has nothing for the mask to remove.
  const mode_t mask = ::umask(022);
  const struct {
    const char* name;
    IoResult<int> (*open)(const PathString&);
    mode_t bits;
  } kCases[] = {
      {"written", platform::open_for_writing, 0644},
      {"exclusive, default bits",
       [](const PathString& p) { return platform::create_exclusive(p, false); }, 0644},
      {"exclusive, owner only",
       [](const PathString& p) { return platform::create_exclusive(p, true); }, 0600},
  };
  int i = 0;
  for (const auto& c : kCases) {
    // Each case gets a fresh name, "a", "b", then "c". An existing file would keep its old bits
    // when opened for writing, and would make exclusive creation fail.
    const std::string path = dir.file(std::string(1, static_cast<char>('a' + i++)));
    auto r = c.open(path);
    ASSERT_TRUE(r.ok()) << c.name;
    platform::close_file(*r);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // st_mode also holds the file type. Masking with 07777 leaves the permission bits plus setuid,
    // setgid and sticky, so a stray one of those three fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, c.bits) << c.name;
  }
  ::umask(mask);
}

TEST(PlatformFiles, PositionedReadsLeaveTheRestAlone) {
  TempDir dir;
  const Bytes data = test::random_bytes(10000, 7);
  test::write_file(dir.file("f"), data);
  auto opened = platform::open_for_reading(dir.file("f"));
  ASSERT_TRUE(opened.ok());
  FileDescriptor fd(*opened);
  // Of the 100 bytes asked for at 9990 only 10 exist, so the read comes back short. At or past the
  // end the result is 0 bytes and no error. The offset 1 << 40 guards against narrowing: cut to 32
  // bits it would become 0 and deliver 10 bytes.
  const struct {
    std::uint64_t offset;
    std::size_t size;
    std::size_t expected;
  } kCases[] = {
      {0, 100, 100},   {9990, 100, 10}, {10000, 100, 0},
      {20000, 100, 0}, {1234, 0, 0},    {std::uint64_t{1} << 40, 10, 0},
  };
  for (const auto& c : kCases) {
    // One byte more than is asked for, preset to 0xEE, shows whether a read writes past what it
    // reports. It also keeps the buffer from being empty in the case of size 0.
    std::vector<std::uint8_t> buf(c.size + 1, 0xEE);
    auto got = platform::read_at(fd.get(), buf.data(), c.size, c.offset);
    ASSERT_TRUE(got.ok()) << c.offset << ": " << got.error().display();
    ASSERT_EQ(*got, c.expected) << c.offset;
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got),
                           data.begin() + static_cast<std::ptrdiff_t>(c.offset)))
        << c.offset;
    // The first byte after the reported count must be untouched. For the read at 9990 that is
    // buf[10], still inside the range the call was allowed to fill.
    EXPECT_EQ(buf[*got], 0xEE) << c.offset;
  }
  // The sequential reads start where they would have without them.
  std::uint8_t first[16];
  // read_some uses the descriptor's own position. That must still be 0 after all the positioned
  // reads, so it returns the first 16 bytes of the file.
  auto got = platform::read_some(fd.get(), first, sizeof first);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(*got, sizeof first);
  EXPECT_TRUE(std::equal(first, first + sizeof first, data.begin()));
}

TEST(PlatformFiles, GatheredWritesKeepThePiecesInOrder) {
  const struct {
    const char* name;
    std::vector<std::size_t> sizes;
  } kCases[] = {
      {"none", {}},
      {"empty pieces only", {0, 0, 0}},
      {"empty pieces between", {5, 0, 7, 0, 0, 1}},
      {"one large", {1 << 20}},
      {"more pieces than one call takes", std::vector<std::size_t>(3000, 3)},
  };
  TempDir dir;
  for (const auto& c : kCases) {
    // Holds the storage the views point into, so it has to outlive them. The views are taken in a
    // second loop, once no further push_back can relocate an element.
    std::vector<Bytes> owned;
    std::vector<ByteView> pieces;
    Bytes expected;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      // A seed per piece makes the contents differ, so that pieces written in the wrong order show
      // up in the final comparison.
      owned.push_back(test::random_bytes(c.sizes[i], i + 1));
      expected.insert(expected.end(), owned.back().begin(), owned.back().end());
    }
    for (const Bytes& b : owned) pieces.emplace_back(b);
    // The cases share one output file, so opening has to discard what was there. The 9000 bytes of
    // the last case follow a case that wrote 1 MiB, and any leftover would fail the comparison.
    auto opened = platform::open_for_writing(dir.file("out"));
    ASSERT_TRUE(opened.ok());
    FileDescriptor fd(*opened);
    // One call: a prefix of the concatenation, taking at most the pieces one
    // call takes.
    auto once = platform::write_gathered(fd.get(), pieces);
    ASSERT_TRUE(once.ok()) << c.name;
    EXPECT_LE(*once, expected.size()) << c.name;
    // The only case long enough for this has no empty pieces, so whatever lies beyond the limit
    // still holds bytes and the count must be strictly smaller.
    if (c.sizes.size() > platform::kMaxGatheredPieces) {
      EXPECT_LT(*once, expected.size()) << c.name;
    }
    // The rest through write_all, which loops over the calls.
    std::size_t skip = *once;
    // Drops the bytes already written from the front of the list. With sizes 5, 0, 7, 0, 0, 1 and
    // 8 bytes written, the first piece loses 5 and the third 3, leaving 0, 0, 4, 0, 0, 1. Used-up
    // pieces stay as empty views, so write_all has to cope with those at the front as well.
    std::vector<ByteView> rest;
    for (ByteView p : pieces) {
      const std::size_t drop = std::min(skip, p.size());
      skip -= drop;
      rest.push_back(p.subspan(drop));
    }
    ASSERT_TRUE(write_all(fd.get(), std::span<const ByteView>(rest)).ok()) << c.name;
    fd.reset();
    EXPECT_EQ(test::read_file(dir.file("out")), expected) << c.name;
  }
}

TEST(PlatformFiles, StatusTellsKindSizeAndIdentity) {
  TempDir dir;
  test::write_file(dir.file("a"), test::random_bytes(1234, 1));
  // The same size as "a" but a different file, so an identity that rested on the size would be
  // caught.
  test::write_file(dir.file("b"), test::random_bytes(1234, 2));
  ASSERT_EQ(::link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("a").c_str(), dir.file("soft").c_str()), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Both ends stay open until the test returns, so the status of the read end is taken on a live
  // pipe.
  FileDescriptor read_end(fds[0]), write_end(fds[1]);

  const auto a = platform::status(dir.file("a"));
  ASSERT_TRUE(a);
  const struct {
    const char* name;
    // Filled in while the table is built, before any check runs. A failed lookup is kept as
    // nullopt and reported in the loop under the name of its case.
    std::optional<platform::FileStatus> status;
    platform::FileKind kind;
    std::uint64_t size;  // checked for regular files
    bool same_as_a;
  } kCases[] = {
      {"hard link", platform::status(dir.file("hard")), platform::FileKind::kRegular, 1234, true},
      {"symbolic link", platform::status(dir.file("soft")), platform::FileKind::kRegular, 1234,
       true},
      {"other file", platform::status(dir.file("b")), platform::FileKind::kRegular, 1234, false},
      {"folder", platform::status(dir.path()), platform::FileKind::kDirectory, 0, false},
      {"pipe", platform::status(read_end.get()), platform::FileKind::kOther, 0, false},
  };
  EXPECT_EQ(a->kind, platform::FileKind::kRegular);
  EXPECT_EQ(a->size, 1234u);
  for (const auto& c : kCases) {
    ASSERT_TRUE(c.status) << c.name;
    EXPECT_EQ(c.status->kind, c.kind) << c.name;
    // The size of a folder depends on the file system, so it is not compared. Regular files must
    // give their length, and other kinds must give 0.
    if (c.kind == platform::FileKind::kRegular) {
      EXPECT_EQ(c.status->size, c.size) << c.name;
    }
    if (c.kind == platform::FileKind::kOther) {
      EXPECT_EQ(c.status->size, 0u) << c.name;
    }
    // Hard and symbolic links must share the identity of "a", which means status() follows a
    // symbolic link to its target and does not describe the link.
    EXPECT_EQ(c.status->identity == a->identity, c.same_as_a) << c.name;
  }
  auto opened = platform::open_for_reading(dir.file("soft"));
  ASSERT_TRUE(opened.ok());
  FileDescriptor fd(*opened);
  const auto by_fd = platform::status(fd.get());
  ASSERT_TRUE(by_fd);
  // Identities obtained by path and by descriptor have to be comparable with each other, here for
  // a file opened through its symbolic link.
  EXPECT_EQ(by_fd->identity, a->identity);
  EXPECT_EQ(reported_size(fd.get()), 1234u);
  EXPECT_FALSE(platform::status(dir.file("missing")));

  // Unlike status(), this looks at the name itself and does not follow it. A missing name counts
  // as no link.
  EXPECT_TRUE(platform::is_symbolic_link(dir.file("soft")));
  EXPECT_FALSE(platform::is_symbolic_link(dir.file("a")));
  EXPECT_FALSE(platform::is_symbolic_link(dir.file("missing")));
  const auto resolved = platform::resolve_path(dir.file("soft"));
  ASSERT_TRUE(resolved);
  // Compares identities and not path texts, because the temporary folder's own path may run
  // through a link and then resolve to different text.
  EXPECT_EQ(platform::status(*resolved)->identity, a->identity);
  EXPECT_FALSE(platform::is_symbolic_link(*resolved));
  EXPECT_FALSE(platform::resolve_path(dir.file("missing")));
}

TEST(PlatformFiles, PermissionsTravelFromOneFileToAnother) {
  TempDir dir;
  for (mode_t bits : {0600, 0640, 0755, 0444, 0604}) {
    test::write_file(dir.file("from"), text_bytes("a"));
    ASSERT_EQ(::chmod(dir.file("from").c_str(), bits), 0);
    const auto from = platform::status(dir.file("from"));
    ASSERT_TRUE(from);
    // Exclusive creation fails with EEXIST on a name left by the previous round, so the name has
    // to be freed first.
    platform::remove_quietly(dir.file("to"));
    // Created with owner-only bits, so any other mode seen at the end can only come from
    // apply_permissions. The result must match exactly: 0604, for example, has to arrive without
    // the umask changing it.
    auto opened = platform::create_exclusive(dir.file("to"), true);
    ASSERT_TRUE(opened.ok());
    FileDescriptor fd(*opened);
    ASSERT_TRUE(platform::apply_permissions(fd.get(), from->permissions).ok());
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, bits);
  }
}

TEST(PlatformFiles, RenameSyncAndRemove) {
  TempDir dir;
  test::write_file(dir.file("target"), text_bytes("old"));
  auto opened = platform::create_exclusive(dir.file("tmp"), false);
  ASSERT_TRUE(opened.ok());
  // Kept as a bare number because close_checked below is to be its one close, with a result that
  // is checked.
  const int fd = *opened;
  ASSERT_TRUE(write_all(fd, text_bytes("new")).ok());
  // The usual order for replacing a file: the contents are synced before the rename gives them the
  // final name, and the folder is synced afterwards because it holds the names.
  EXPECT_TRUE(platform::sync(fd).ok());
  EXPECT_TRUE(platform::close_checked(fd).ok());
  EXPECT_TRUE(platform::rename_over(dir.file("tmp"), dir.file("target")).ok());
  platform::sync_folder(dir.path());
  EXPECT_EQ(test::read_file(dir.file("target")), text_bytes("new"));
  EXPECT_FALSE(platform::status(dir.file("tmp")));

  // The first rename used up "tmp", so repeating it has no source and must report ENOENT.
  auto missing = platform::rename_over(dir.file("tmp"), dir.file("target"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().os_error(), ENOENT);
  EXPECT_TRUE(platform::check_writable(dir.file("target")).ok());
  auto gone = platform::check_writable(dir.file("missing"));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().os_error(), ENOENT);

  platform::remove_quietly(dir.file("target"));
  EXPECT_FALSE(platform::status(dir.file("target")));
  platform::remove_quietly(dir.file("target"));  // a second time: nothing
  EXPECT_TRUE(platform::is_separator('/'));
  EXPECT_FALSE(platform::is_separator('.'));
}

// --- Memory.

TEST(PlatformMemory, MappingsAreZeroedWritableAndKeepTheirBytes) {
  const std::size_t page = platform::page_size();
  ASSERT_GT(page, 0u);
  // A power of two shares no bit with the number below it: 4096 & 4095 is 0.
  EXPECT_EQ(page & (page - 1), 0u);
  EXPECT_EQ(platform::map_memory(0), nullptr);
  const struct {
    std::size_t bytes;
    std::size_t grown;
    bool lazy;
  } kCases[] = {{page, 3 * page, false}, {5 * page, 64 * page, true}, {100, page + 1, false}};
  for (const auto& c : kCases) {
    auto* p = static_cast<std::uint8_t*>(platform::map_memory(c.bytes, c.lazy));
    ASSERT_NE(p, nullptr) << c.bytes;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % page, 0u);
    EXPECT_TRUE(std::all_of(p, p + c.bytes, [](std::uint8_t b) { return b == 0; }));
    const Bytes data = test::random_bytes(c.bytes, c.bytes);
    std::copy(data.begin(), data.end(), p);
    // Both calls come after the bytes were written, on purpose: populating or hinting may affect
    // how the pages are backed, but must not change what they hold.
    platform::populate_memory(p, c.bytes);
    platform::hint_huge_pages(p, c.bytes);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), p));
    // Remapping and trimming are given whole pages. With 4096-byte pages, 100 rounds up to 4096
    // and 4097 to 8192.
    const std::size_t old_rounded = (c.bytes + page - 1) / page * page;
    const std::size_t new_rounded = (c.grown + page - 1) / page * page;
    // The mapping may move as it grows, so p must not be used after this call; everything below
    // goes through q.
    auto* q = static_cast<std::uint8_t*>(platform::remap_memory(p, old_rounded, new_rounded));
    ASSERT_NE(q, nullptr) << c.bytes;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), q)) << c.bytes;
    EXPECT_TRUE(
        std::all_of(q + old_rounded, q + new_rounded, [](std::uint8_t b) { return b == 0; }));
    // Writes to the last page of the grown part, so that the trim has to give up memory that has
    // been used.
    q[new_rounded - 1] = 1;
    std::size_t kept = new_rounded;
    // Trimming may be declined, and then the mapping keeps its full length. `kept` follows the
    // outcome so that the unmapping covers exactly what is still mapped.
    if (platform::trim_memory(q, new_rounded, old_rounded)) kept = old_rounded;
    EXPECT_TRUE(std::equal(data.begin(), data.end(), q)) << c.bytes;
    platform::unmap_memory(q, kept);
  }
}

TEST(PlatformMemory, AlignedMappings) {
  const std::size_t page = platform::page_size();
  for (std::size_t alignment : {page, std::size_t{2} << 20, std::size_t{8} << 20}) {
    // One page is smaller than the larger alignments, and 3 MiB is a multiple of neither 2 MiB nor
    // 8 MiB, so the size alone cannot bring about the alignment.
    for (std::size_t bytes : {page, std::size_t{3} << 20}) {
      auto* p = static_cast<std::uint8_t*>(platform::map_aligned_memory(bytes, alignment, true));
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignment, 0u) << alignment;
      p[0] = 1;
      p[bytes - 1] = 2;
      EXPECT_EQ(p[bytes / 2], 0);
      // The caller gives back just the size it asked for, whatever the alignment was.
      platform::unmap_memory(p, bytes);
    }
  }
}

// Whether the mapping that holds `p` asks for huge pages: the VmFlags line
// of its entry in smaps ("hg"); nullopt where that cannot be seen.
std::optional<bool> asks_for_huge_pages(const void* p) {
#ifdef BZDELTA_TEST_LINUX_FEATURES
  // A kernel without transparent huge pages has no such flag.
  if (::access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0) return std::nullopt;
  std::FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return std::nullopt;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  char line[512];
  bool in_mapping = false;
  std::optional<bool> flag;
  // In smaps each mapping starts with an address line, followed by its fields. `in_mapping`
  // remembers whether the latest address line covered `p`, so a VmFlags line is read only for that
  // mapping.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2 &&
        std::strchr(line, '-') < std::strchr(line, ' ')) {
      // The end address is exclusive: for "1000-3000", 0x2000 is inside while 0x3000 belongs to
      // whatever follows.
      in_mapping = from <= at && at < to;
    } else if (in_mapping && std::strncmp(line, "VmFlags:", 8) == 0) {
      flag = std::strstr(line + 8, " hg") != nullptr;
    }
  }
  std::fclose(f);
  // Still nullopt if no VmFlags line turned up for the mapping, which callers take as unknown and
  // not as "no".
  return flag;
#else
  (void)p;
  return std::nullopt;
#endif
}

// Large buffers: zeroed, aligned to 2 MiB, and marked for huge pages only
// when they ask; growable buffers ask from 256 MiB on.
TEST(PlatformMemory, LargeBuffersAskForHugePagesOnlyWhenTold) {
  for (const PageHint hint : {PageHint::kNone, PageHint::kHugePages}) {
    // The 3 extra bytes make the request end off a page boundary. The buffer may be larger than
    // asked for, and the zero check below covers its whole reported size.
    auto buffer = LargeBuffer::allocate((std::size_t{5} << 20) + 3, hint);
    ASSERT_TRUE(buffer);
    auto* p = static_cast<std::uint8_t*>(buffer->data());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % (std::size_t{2} << 20), 0u);
    EXPECT_GE(buffer->size(), (std::size_t{5} << 20) + 3);
    EXPECT_TRUE(std::all_of(p, p + buffer->size(), [](std::uint8_t b) { return b == 0; }));
    // Tests whether there is an answer, not what it is: an optional holding false still enters the
    // branch, and *asks is the flag itself.
    if (const auto asks = asks_for_huge_pages(p)) {
      EXPECT_EQ(*asks, hint == PageHint::kHugePages);
    }
  }
  // 256 MiB is the threshold itself and must already ask; 1 MiB is well below it and must not.
  for (const std::size_t bytes : {std::size_t{1} << 20, std::size_t{256} << 20}) {
    GrowableBytes grown;
    ASSERT_TRUE(grown.reserve(bytes));
    if (const auto asks = asks_for_huge_pages(grown.data())) {
      EXPECT_EQ(*asks, bytes >= (std::size_t{256} << 20)) << bytes;
    }
  }
}

// --- Processors and limits.

TEST(PlatformProcessors, CountsAndLimits) {
  const std::size_t usable = platform::usable_processors();
  EXPECT_GE(usable, 1u);
  EXPECT_GE(platform::online_processors(), 1u);
#ifdef BZDELTA_TEST_LINUX_FEATURES
  cpu_set_t set;
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  // The usable count follows the affinity mask and may be smaller than the online count: a process
  // confined to 2 of 8 online processors gets 2 here and 8 below.
  EXPECT_EQ(usable, static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_EQ(platform::online_processors(),
            static_cast<std::size_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
  const auto runnable = platform::runnable_threads();
  ASSERT_TRUE(runnable);
  // The thread making the call is itself running, so the count cannot be 0.
  EXPECT_GE(*runnable, 1u);
#else
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the number is not known, and then there is nothing to
  // compare with.
  if (hw > 0) EXPECT_EQ(usable, hw);
  EXPECT_FALSE(platform::runnable_threads());
#endif
  EXPECT_GT(platform::process_id(), 0u);
  EXPECT_EQ(platform::process_id(), static_cast<std::uint64_t>(::getpid()));
}

TEST(PlatformProcessors, AddressSpaceUnderALimit) {
#ifdef BZDELTA_ASAN
  GTEST_SKIP() << "AddressSanitizer's shadow memory does not fit under an address-space limit";
#endif
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &saved), 0);
  // An inherited limit would contradict the next expectation, that no limit is reported while none
  // is set.
  if (saved.rlim_cur != RLIM_INFINITY) GTEST_SKIP() << "already under an address-space limit";
  EXPECT_FALSE(platform::address_space_limit());

  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  const std::uint64_t limit = std::uint64_t{64} << 30;
  rlimit limited = saved;
  // Lowers the soft limit only. The hard limit stays as it was, so the process may raise the soft
  // one again without privileges.
  limited.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &limited), 0);
  // A failed ASSERT returns from the test at once. The destructor lifts the limit on that path
  // too, so it does not carry over into later tests of the process.
  struct Restore {
    rlimit saved;
    ~Restore() { ::setrlimit(RLIMIT_AS, &saved); }
  } restore{saved};

  const auto before = platform::address_space_limit();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->limit, limit);
  EXPECT_GT(before->used, 0u);
  EXPECT_LT(before->used, limit);
  EXPECT_GE(before->thread_stack, kMiB);
  // A mapping of 256 MiB (never touched) counts in full.
  const std::size_t bytes = 256 * kMiB;
  // RLIMIT_AS counts reserved address space and not resident pages, so the mapping need not be
  // written to.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Measured while the mapping still exists. It is unmapped before the assertions, so a failing
  // one does not leave it behind.
  const auto after = platform::address_space_limit();
  ::munmap(p, bytes);
  ASSERT_TRUE(after);
  // The allocator and the measuring itself may map or release memory in between, hence the margin
  // of 32 MiB each way: a growth of 224 to 288 MiB passes.
  EXPECT_GE(after->used, before->used + bytes - 32 * kMiB);
  EXPECT_LE(after->used, before->used + bytes + 32 * kMiB);
}

}  // namespace
}  // namespace bzdelta
