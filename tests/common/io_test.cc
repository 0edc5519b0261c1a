/*
 * Runs the file layer against the real file system: whole-file reads and writes, the check that an
 * output is not also an input, replacement of a file through a temporary one, a sink that holds
 * back its errors, and mappings. The last test covers the signed number fields of the patch
 * format. Files, links and FIFOs are made in a fresh temporary folder, while /dev/full and /proc
 * supply failures and sizes that ordinary files do not give. A replacement goes from create,
 * through writes to the temporary file, to commit, which puts it in the target's place; an output
 * dropped before commit must leave the folder as it was. Errors are compared by their displayed
 * text, so the wording is part of what is tested.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "common/file_io.h"
#include "common/growable_bytes.h"
#include "common/mapped_memory.h"
#include "common/patch_format.h"
#include "common/stream_adapters.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::TempDir;

TEST(IoError, DisplayTexts) {
  // An error from the system shows its errno in brackets, here 2 and 21 as on Linux. The kinds
  // made without an errno have a fixed text and no number.
  EXPECT_EQ(IoError::os(ENOENT).display(), "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::os(EISDIR).display(), "Is a directory (os error 21)");
  EXPECT_EQ(IoError::invalid_data().display(), "invalid data");
  EXPECT_EQ(IoError::unexpected_eof().display(), "unexpected end of file");
  EXPECT_EQ(IoError::out_of_memory().display(), "out of memory");
  // The message stands in for the text of the kind, which does not show at all.
  EXPECT_EQ(IoError::with_message(IoErrorKind::kInvalidInput, "bzip2: invalid data").display(),
            "bzip2: invalid data");
}

TEST(FileIo, NulInPathIsRejectedBeforeOpening) {
  // The length of 13 keeps the NUL and the x after the 11 characters of the path; without it the
  // string would end at the NUL. The system call would stop there too and open an existing file,
  // so only a check made beforehand can give this error.
  auto r = read_whole_file(PathString("/etc/passwd\0x", 13));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "file name contained an unexpected NUL byte");
}

TEST(FileIo, ReadsWholeFilesOfEverySize) {
  TempDir dir;
  // An empty file has to read as success with no bytes, and the middle sizes lie on either side of
  // 8 KiB. The size serves as the seed too, so a failure repeats with the same data.
  for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 1000000u}) {
    Bytes data = test::random_bytes(size, size);
    test::write_file(dir.file("f"), data);
    EXPECT_EQ(test::read_file(dir.file("f")), data) << size;
  }
}

TEST(FileIo, ReadsFilesOfUnknownSize) {
  // /proc files report size 0 but have content.
  auto r = read_whole_file("/proc/self/status");
  ASSERT_TRUE(r.ok());
  // The text differs from run to run, so only its presence can be checked. A reader that trusted
  // the reported size of 0 would return nothing.
  EXPECT_GT(r->size(), 0u);
}

TEST(FileIo, DirectoryAndMissingFileGiveOsText) {
  TempDir dir;
  // Linux lets a directory be opened for reading and fails only the read itself, so a successful
  // open does not yet mean there is a file to read.
  auto r = read_whole_file(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
  auto m = read_whole_file(dir.file("missing"));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().os_error(), ENOENT);
}

TEST(FileIo, WriteToFullDeviceGivesOsText) {
  auto r = write_whole_file("/dev/full", test::to_bytes("x"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "No space left on device (os error 28)");
  const Bytes x = test::to_bytes("x");
  // Two pieces go through the overload that takes a list, which must report the same error as the
  // one for a single buffer.
  const ByteView pieces[] = {x, x};
  auto p = write_whole_file("/dev/full", pieces);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().display(), "No space left on device (os error 28)");
}

TEST(FileIo, ReadsIntoGrowableBytes) {
  TempDir dir;
  // One buffer serves every read below, so each must replace what the one before left. The short
  // /proc text after a million bytes would show a size that was not reset.
  GrowableBytes buf;
  for (std::size_t size : {0u, 1u, 8193u, 1000000u}) {
    Bytes data = test::random_bytes(size, size);
    test::write_file(dir.file("f"), data);
    ASSERT_TRUE(read_whole_file(dir.file("f"), buf).ok());
    EXPECT_EQ(Bytes(buf.data(), buf.data() + buf.size()), data) << size;
  }
  ASSERT_TRUE(read_whole_file("/proc/self/status", buf).ok());
  EXPECT_GT(buf.size(), 0u);
  auto r = read_whole_file(dir.path(), buf);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
  // After a failure the buffer is empty and does not still hold the text of the previous read.
  EXPECT_EQ(buf.size(), 0u);
}

TEST(FileIo, WritesPiecesAsOneFile) {
  TempDir dir;
  const Bytes data = test::random_bytes(300000, 9);
  // Piece counts below, at and above what one writev() call takes.
  for (std::size_t count : {0u, 1u, 3u, 1024u, 1025u, 2500u}) {
    std::vector<ByteView> pieces;
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Lengths cycle through 1, 14, 27, 40, 53, 66 and 79 bytes, 280 for seven pieces. Even 2500
      // pieces need only 357 * 280 + 1 = 99961 of the 300000 bytes, so no piece is cut short or
      // empty. A count of 0 must still give a file, an empty one.
      const std::size_t len = std::min<std::size_t>(i % 7 * 13 + 1, data.size() - at);
      pieces.emplace_back(data.data() + at, len);
      at += len;
    }
    ASSERT_TRUE(write_whole_file(dir.file("w"), pieces).ok()) << count;
    EXPECT_EQ(test::read_file(dir.file("w")), Bytes(data.begin(), data.begin() + at)) << count;
  }
}

TEST(FileIo, WhetherAnOutputNamesAnInput) {
  TempDir dir;
  test::write_file(dir.file("a"), "input a");
  test::write_file(dir.file("b"), "input b");
  test::write_file(dir.file("other"), "another file");
  ASSERT_EQ(::link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
  // The link's text is relative to the folder that holds the link, so a bare name reaches the file
  // beside it.
  ASSERT_EQ(::symlink("b", dir.file("soft").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto a = open_for_reading(dir.file("a"));
  auto b = open_for_reading(dir.file("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string a_path = dir.file("a"), b_path = dir.file("b"), fifo = dir.file("fifo");
  // An input pairs its path with the identity of the open file, if that is known. The identity
  // finds hard links, symbolic links and other spellings; the path alone has to do where there is
  // none.
  const InputFile inputs[] = {InputFile::opened(a_path, a->get()),
                              InputFile::opened(b_path, b->get()),
                              // Not opened: a FIFO would block until written to.
                              InputFile{fifo, std::nullopt}};
  struct Case {
    const char* output;
    bool names_input;
  } cases[] = {
      {"a", true},         // the same path
      {"./b", true},       // another path to the same file
      {"hard", true},      // another hard link
      {"soft", true},      // a symbolic link to an input
      {"other", false},    // an existing file that is no input
      {"missing", false},  // no file yet
      {"fifo", false},     // the same path, not a regular file
      {".", false},        // a directory
  };
  for (const Case& c : cases) {
    const std::string output =
        std::string(c.output) == "./b" ? dir.path() + "/./b" : dir.file(c.output);
    EXPECT_EQ(names_an_input(output, inputs), c.names_input) << c.output;
  }
  // The path matches the input up to the NUL, but as a whole string it names no file and must not
  // be cut to fit.
  EXPECT_FALSE(names_an_input(a_path + std::string("\0x", 2), inputs));
  // An input whose identity is unknown still counts by its path.
  const InputFile unknown[] = {InputFile{a_path, std::nullopt}};
  EXPECT_TRUE(names_an_input(a_path, unknown));
  // This is the same file as the input, but with no identity to compare and a different path the
  // link goes unnoticed.
  EXPECT_FALSE(names_an_input(dir.file("hard"), unknown));

  // An output already open (standard output a shell redirected): the
  // regular file of an input, by identity alone.
  for (const auto& [name, holds] : {std::pair{"a", true}, std::pair{"hard", true},
                                    std::pair{"soft", true}, std::pair{"other", false}}) {
    // Opening for reading is enough, since only the identity behind the descriptor is looked at
    // and nothing is written.
    auto out = open_for_reading(dir.file(name));
    ASSERT_TRUE(out.ok()) << name;
    EXPECT_EQ(holds_an_input(out->get(), inputs), holds) << name;
    // A descriptor carries no path, so an input known by its path alone can never match here.
    EXPECT_FALSE(holds_an_input(out->get(), unknown)) << name;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor read_end(fds[0]), write_end(fds[1]);
  const InputFile piped[] = {InputFile::opened("-", read_end.get())};
  // On Linux both ends of a pipe report the same device and inode, so comparing those alone would
  // take this output for its input.
  EXPECT_FALSE(holds_an_input(write_end.get(), piped));  // not a regular file
}

// The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits, which the
// 04755 case depends on. If stat fails, the test is marked failed and the zeroed structure gives
// 0.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(ReplacingOutput, ReplacesTheTargetOnlyOnCommit) {
  const Bytes data = test::random_bytes(100000, 11);
  const ByteView first(data.data(), 40000), rest(data.data() + 40000, data.size() - 40000);
  struct Case {
    const char* what;
    mode_t mode;  // 0: no target yet
    bool commit;
  } cases[] = {
      {"committed over a 0640 file", 0640, true},      {"committed over a 04755 file", 04755, true},
      {"committed over a read-only file", 0444, true}, {"committed where no file was", 0, true},
      {"dropped before commit", 0640, false},          {"dropped where no file was", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string target = dir.file("target");
    if (c.mode != 0) {
      test::write_file(target, "previous");
      ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    }
    // A fixed umask makes the mode of a newly created file predictable: 0666 without 022 is the
    // 0644 expected below. The chmod above is not affected by it.
    const mode_t saved = ::umask(022);
    {
      auto output = ReplacingOutput::create(target);
      ASSERT_TRUE(output.ok()) << output.error().display();
      const std::string temporary = output->temporary_path();
      // The temporary file lies in the target's own folder, which keeps the rename within one file
      // system; a rename across two would fail.
      EXPECT_EQ(temporary.rfind(dir.path() + "/.target.bzdelta-", 0), 0u) << temporary;
      // The leading dot adds 1 to the length of the target's path, the text .bzdelta- adds 9, and
      // 8 characters that differ between files end the name.
      EXPECT_EQ(temporary.size(), target.size() + 1 + 9 + 8) << temporary;
      ASSERT_TRUE(write_all(output->fd(), first).ok());
      {
        // The duplicate continues at the offset the first write left, 40000, so the two parts join
        // without a seek. It is closed at the end of this scope, and the commit still works
        // through the output itself.
        auto second = output->duplicate();
        ASSERT_TRUE(second.ok());
        ASSERT_TRUE(write_all(second->get(), rest).ok());
      }
      // Nothing reaches the target while the output is written.
      if (c.mode != 0) {
        EXPECT_EQ(test::read_file(target), test::to_bytes("previous"));
      } else {
        EXPECT_FALSE(test::file_exists(target));
      }
      // The data is complete under the temporary name before the commit, which then only has to
      // put the file in place.
      EXPECT_EQ(test::read_file(temporary), data);
      if (c.commit) {
        auto committed = output->commit();
        ASSERT_TRUE(committed.ok()) << committed.error().display();
      }
    }
    ::umask(saved);
    if (c.commit) {
      EXPECT_EQ(test::read_file(target), data);
      // A target that existed passes its mode on to the new file, special bits included. Being
      // read-only does not protect it: a rename needs write permission on the folder, not on the
      // file replaced.
      EXPECT_EQ(mode_of(target), c.mode != 0 ? c.mode : mode_t{0644});
      EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"target"});
    } else if (c.mode != 0) {
      EXPECT_EQ(test::read_file(target), test::to_bytes("previous"));
      EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"target"});
    } else {
      EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{});
    }
  }
}

TEST(ReplacingOutput, FollowsASymbolicLink) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  test::write_file(dir.file("sub/target"), "previous");
  ASSERT_EQ(::symlink("sub/target", dir.file("link").c_str()), 0);
  // The link has to be resolved before the rename, because renaming onto its own path would
  // replace the link and leave the file in sub untouched.
  ASSERT_TRUE(replace_whole_file(dir.file("link"), test::to_bytes("replaced")).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::read_file(dir.file("sub/target")), test::to_bytes("replaced"));
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"link", "sub"}));
  // The folder that holds the real target is where a leftover temporary file would show.
  EXPECT_EQ(test::list_dir(dir.file("sub")), std::vector<std::string>{"target"});
}

TEST(ReplacingOutput, CreatesTheFileADanglingLinkPointsTo) {
  // As opening the link for writing would: the link stays, the file it
  // names (through a chain of links, relative or absolute) is created.
  struct Case {
    const char* what;
    // Each text is read from the folder of its own link: made2 inside sub/step means sub/made2,
    // not a file beside the first link.
    std::vector<std::pair<std::string, std::string>> links;  // name, text
    std::string created;
  };
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
  const std::vector<Case> cases = {
      {"a relative link", {{"link", "sub/made"}}, "sub/made"},
      {"a chain of links", {{"link", "sub/step"}, {"sub/step", "made2"}}, "sub/made2"},
      {"an absolute link", {{"link", dir.file("made3")}}, "made3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The name link is used by every case, so the one from the case before is removed first. The
    // result is ignored because a name may not exist yet.
    for (const auto& [name, text] : c.links) {
      ::unlink(dir.file(name).c_str());
      ASSERT_EQ(::symlink(text.c_str(), dir.file(name).c_str()), 0);
    }
    ASSERT_TRUE(replace_whole_file(dir.file("link"), test::to_bytes("made")).ok());
    EXPECT_EQ(test::read_file(dir.file(c.created)), test::to_bytes("made"));
    for (const auto& link : c.links) {
      struct stat st {};
      ASSERT_EQ(::lstat(dir.file(link.first).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << link.first;
    }
  }
}

TEST(DeferringFileSink, KeepsTheFirstFailureAndStartsOver) {
  TempDir dir;
  FileDescriptor file(::open(dir.file("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  DeferringFileSink sink(file.get());
  ASSERT_TRUE(sink.write(test::to_bytes("abc")).ok());
  // Going back has to cut the file as well as move the offset; otherwise writing de over abc would
  // leave dec.
  ASSERT_TRUE(sink.rewind().ok());
  ASSERT_TRUE(sink.write(test::to_bytes("de")).ok());
  EXPECT_TRUE(sink.written().ok());
  EXPECT_EQ(test::read_file(dir.file("f")), test::to_bytes("de"));

  // A full device: every write succeeds, the first failure is told.
  FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  DeferringFileSink failing(full.get());
  // The sink reports success although the device refuses the byte, so a caller that never asks
  // written() would not learn of the loss.
  EXPECT_TRUE(failing.write(test::to_bytes("x")).ok());
  EXPECT_TRUE(failing.write(test::to_bytes("y")).ok());
  ASSERT_FALSE(failing.written().ok());
  EXPECT_EQ(failing.written().error().display(), "No space left on device (os error 28)");
}

TEST(FileMapping, MapsRegularFilesOfKnownSizeOnly) {
  TempDir dir;
  const Bytes data = test::random_bytes(100000, 3);
  test::write_file(dir.file("data"), data);
  test::write_file(dir.file("empty"), Bytes());
  struct Case {
    std::string path;
    bool mapped;
  };
  // What cannot be mapped comes back as an unmapped object, not as an error. An empty file has no
  // bytes to map, since mmap refuses a length of 0; /dev/null is not a regular file; the /proc
  // file is one, but reports size 0 despite its content.
  for (const Case& c : {Case{dir.file("data"), true}, Case{dir.file("empty"), false},
                        Case{"/dev/null", false}, Case{"/proc/self/status", false}}) {
    FileDescriptor fd(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid()) << c.path;
    FileMapping m = FileMapping::map(fd.get());
    EXPECT_EQ(m.mapped(), c.mapped) << c.path;
    if (c.mapped) {
      EXPECT_EQ(Bytes(m.view().begin(), m.view().end()), data);
    }
  }
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  FileDescriptor in(pipe_fds[0]), out(pipe_fds[1]);
  EXPECT_FALSE(FileMapping::map(in.get()).mapped());
}

TEST(FileMapping, OutlivesItsFileReplacedAndRemoved) {
  // An atomic patch in place maps the old file and renames the new one
  // over it: the mapping keeps the old bytes.
  TempDir dir;
  const Bytes data = test::random_bytes(50000, 4);
  test::write_file(dir.file("old"), data);
  FileDescriptor fd(::open(dir.file("old").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  FileMapping m = FileMapping::map(fd.get());
  // A mapping stays valid after its descriptor is closed, so nothing below may depend on the
  // descriptor.
  fd.reset();
  ASSERT_TRUE(m.mapped());
  // The rename gives the name to a new file, while the old one lives on as long as it is mapped.
  // Writing into the old file in place would change the bytes seen through the mapping.
  ASSERT_TRUE(replace_whole_file(dir.file("old"), test::to_bytes("new")).ok());
  EXPECT_EQ(Bytes(m.view().begin(), m.view().end()), data);
  ASSERT_EQ(::unlink(dir.file("old").c_str()), 0);
  EXPECT_EQ(Bytes(m.view().begin(), m.view().end()), data);
  FileMapping moved = std::move(m);
  // The object moved from must let go of the mapping, or both would unmap the same memory when
  // destroyed.
  EXPECT_FALSE(m.mapped());
  EXPECT_EQ(Bytes(moved.view().begin(), moved.view().end()), data);
}

TEST(ReplacingOutput, FailuresLeaveTheTargetAndNoTemporaryFile) {
  TempDir dir;
  test::write_file(dir.file("target"), "previous");
  struct Case {
    const char* what;
    std::string path;
    std::string reason;
  } cases[] = {
      {"folder missing", dir.file("nowhere/target"), "No such file or directory (os error 2)"},
      {"NUL in the path", dir.file("target") + std::string("\0x", 2),
       "file name contained an unexpected NUL byte"},
      {"target is a directory", dir.path() + "/", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto r = replace_whole_file(c.path, test::to_bytes("replaced"));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().display(), c.reason) << c.what;
  }
  // A write that fails after the temporary file was made: the target of a
  // rename that cannot happen, a directory holding a file.
  ASSERT_EQ(::mkdir(dir.file("full").c_str(), 0755), 0);
  test::write_file(dir.file("full/inside"), "x");
  // The rename is refused because a regular file cannot take the place of a directory.
  auto r = replace_whole_file(dir.file("full"), test::to_bytes("replaced"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(dir.file("target")), test::to_bytes("previous"));
  // Nothing is cleaned up between the failures, so a temporary file left in this folder by one of
  // them would appear here as a further name.
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"full", "target"}));
}

// Fields hold the magnitude with the lowest byte first and the sign in the top bit of the last
// byte, unlike two's complement: -20 is 0x14 with 0x80 at the end. The magnitude has 63 bits, so
// the table ends at -INT64_MAX; INT64_MIN would need one more.
TEST(PatchFormat, SignMagnitude) {
  struct Case {
    std::int64_t value;
    SignedField bytes;
  } cases[] = {
      {0, {0, 0, 0, 0, 0, 0, 0, 0}},
      {5, {5, 0, 0, 0, 0, 0, 0, 0}},
      {-1, {1, 0, 0, 0, 0, 0, 0, 0x80}},
      {-4, {4, 0, 0, 0, 0, 0, 0, 0x80}},
      {-20, {0x14, 0, 0, 0, 0, 0, 0, 0x80}},
      {INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}},
      {-INT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_signed(c.value), c.bytes) << c.value;
    EXPECT_EQ(decode_signed(c.bytes.data()), c.value) << c.value;
  }
  // Zero has a second spelling with the sign bit set. It is kept out of the table because it does
  // not survive a round trip: it decodes to 0, and 0 encodes to eight zero bytes.
  SignedField negative_zero{0, 0, 0, 0, 0, 0, 0, 0x80};
  EXPECT_EQ(decode_signed(negative_zero.data()), 0);
}

}  // namespace
}  // namespace bzdelta
