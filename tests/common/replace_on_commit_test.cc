// The replace-on-commit outputs: a target replaced only on commit, through
// symbolic links too, and left as it was on every failure; and the check
// that an output would destroy an input.
#include "common/replace_on_commit.h"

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
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::TempDir;

TEST(FileIo, WhetherAnOutputNamesAnInput) {
  TempDir dir;
  test::write_file(dir.file("a"), "input a");
  test::write_file(dir.file("b"), "input b");
  test::write_file(dir.file("other"), "another file");
  ASSERT_EQ(::link(dir.file("a").c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(::symlink("b", dir.file("soft").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  auto a = open_for_reading(dir.file("a"));
  auto b = open_for_reading(dir.file("b"));
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string a_path = dir.file("a"), b_path = dir.file("b"), fifo = dir.file("fifo");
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
  EXPECT_FALSE(names_an_input(a_path + std::string("\0x", 2), inputs));
  // An input whose identity is unknown still counts by its path.
  const InputFile unknown[] = {InputFile{a_path, std::nullopt}};
  EXPECT_TRUE(names_an_input(a_path, unknown));
  EXPECT_FALSE(names_an_input(dir.file("hard"), unknown));

  // An output already open (standard output a shell redirected): the
  // regular file of an input, by identity alone.
  for (const auto& [name, holds] : {std::pair{"a", true}, std::pair{"hard", true},
                                    std::pair{"soft", true}, std::pair{"other", false}}) {
    auto out = open_for_reading(dir.file(name));
    ASSERT_TRUE(out.ok()) << name;
    EXPECT_EQ(holds_an_input(out->get(), inputs), holds) << name;
    EXPECT_FALSE(holds_an_input(out->get(), unknown)) << name;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor read_end(fds[0]), write_end(fds[1]);
  const InputFile piped[] = {InputFile::opened("-", read_end.get())};
  EXPECT_FALSE(holds_an_input(write_end.get(), piped));  // not a regular file
}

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
    const mode_t saved = ::umask(022);
    {
      auto output = ReplacingOutput::create(target);
      ASSERT_TRUE(output.ok()) << output.error().display();
      const std::string temporary = output->temporary_path();
      EXPECT_EQ(temporary.rfind(dir.path() + "/.target.bzdelta-", 0), 0u) << temporary;
      EXPECT_EQ(temporary.size(), target.size() + 1 + 9 + 8) << temporary;
      ASSERT_TRUE(write_all(output->fd(), first).ok());
      {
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
      EXPECT_EQ(test::read_file(temporary), data);
      if (c.commit) {
        auto committed = output->commit();
        ASSERT_TRUE(committed.ok()) << committed.error().display();
      }
    }
    ::umask(saved);
    if (c.commit) {
      EXPECT_EQ(test::read_file(target), data);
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
  ASSERT_TRUE(replace_whole_file(dir.file("link"), test::to_bytes("replaced")).ok());
  struct stat st {};
  ASSERT_EQ(::lstat(dir.file("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(test::read_file(dir.file("sub/target")), test::to_bytes("replaced"));
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"link", "sub"}));
  EXPECT_EQ(test::list_dir(dir.file("sub")), std::vector<std::string>{"target"});
}

TEST(ReplacingOutput, CreatesTheFileADanglingLinkPointsTo) {
  // As opening the link for writing would: the link stays, the file it
  // names (through a chain of links, relative or absolute) is created.
  struct Case {
    const char* what;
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
  auto r = replace_whole_file(dir.file("full"), test::to_bytes("replaced"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "Is a directory (os error 21)");
  EXPECT_EQ(test::read_file(dir.file("target")), test::to_bytes("previous"));
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"full", "target"}));
}

}  // namespace
}  // namespace bzdelta
