// The command-line tool's console layer on POSIX (tools/cli/console_posix.cc):
// terminals and their width, the interruptible read, the arguments.
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "common/platform/platform.h"
#include "support/test_support.h"

namespace bzdelta::cli {
namespace {

using test::TempDir;

TEST(CliConsole, TerminalsAndTheirWidth) {
  TempDir dir;
  test::write_file(dir.file("f"), std::string("x"));
  auto opened = platform::open_for_reading(dir.file("f"));
  ASSERT_TRUE(opened.ok());
  FileDescriptor file(*opened);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor read_end(fds[0]), write_end(fds[1]);
  // None of the three is a terminal, so the width comes back empty and not as some default number
  // of columns.
  for (int fd : {file.get(), read_end.get(), write_end.get()}) {
    EXPECT_FALSE(is_terminal(fd));
    EXPECT_FALSE(terminal_columns(fd));
  }

  FileDescriptor master(::posix_openpt(O_RDWR | O_NOCTTY));
  // The slave side can be opened by name only once these calls have succeeded. A machine without
  // pseudo-terminals skips from here on, with the checks on files and pipes already made.
  if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    GTEST_SKIP() << "no pseudo-terminal to test with";
  FileDescriptor terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY));
  ASSERT_TRUE(terminal.valid());
  EXPECT_TRUE(is_terminal(terminal.get()));
  // Two widths are set in turn on one terminal, so a width remembered from the first call would
  // fail the second round.
  for (unsigned short columns : {40, 132}) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = columns;
    ASSERT_EQ(::ioctl(terminal.get(), TIOCSWINSZ, &ws), 0);
    EXPECT_EQ(terminal_columns(terminal.get()), std::optional<int>(columns));
  }
}

TEST(CliConsole, InterruptibleReadsReadAsReadSomeDoes) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FileDescriptor read_end(fds[0]);
  {
    // The writing end closes with this scope. Were it still open, the second read below would wait
    // for more bytes instead of reporting the end.
    FileDescriptor write_end(fds[1]);
    ASSERT_EQ(::write(write_end.get(), "abc", 3), 3);
  }
  std::uint8_t buf[8] = {};
  auto got = read_interruptible(read_end.get(), buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(std::string(buf, buf + 3), "abc");
  got = read_interruptible(read_end.get(), buf, sizeof buf);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, 0u);  // the writing end is closed: the end of the input

  // Ownership is given up first, so the plain close is the only one and the stale number can be
  // passed on to provoke EBADF.
  const int closed = read_end.release();
  ::close(closed);
  got = read_interruptible(closed, buf, sizeof buf);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().os_error(), EBADF);
}

TEST(CliConsole, ArgumentsAreTheGivenOnes) {
  char a[] = "bzdelta", b[] = "diff", c[] = "\xc3\xa9t\xc3\xa9";
  char* argv[] = {a, b, c, nullptr};
  // The count of 3 leaves out the terminating null pointer, and the two-byte UTF-8 letters must
  // come through unchanged.
  const auto args = utf8_arguments(3, argv);
  ASSERT_TRUE(args);
  EXPECT_EQ(*args, (std::vector<std::string>{"bzdelta", "diff", "\xc3\xa9t\xc3\xa9"}));
}

}  // namespace
}  // namespace bzdelta::cli
