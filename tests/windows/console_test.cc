// The command-line tool's console on Windows (tools/cli/console_windows.cc),
// called directly: the command line read again in UTF-8, descriptors that
// are no console, the interruptible read. Built with MinGW-w64 and run
// under wine by tests/packaging/wine.sh, in one program with
// platform_test.cc.
#include "console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <io.h>
#include <windows.h>

#include <cstdint>
#include <string>

#include "common/platform/platform.h"

namespace bzdelta::cli {
namespace {

TEST(WindowsConsole, ArgumentsComeFromTheWideCommandLine) {
  char arg0[] = "ignored";
  char* argv[] = {arg0, nullptr};
  const auto args = utf8_arguments(1, argv);
  ASSERT_TRUE(args);
  ASSERT_FALSE(args->empty());
  // The wide command line's own first argument: this program's name.
  EXPECT_NE(args->front().find("platform_test"), std::string::npos) << args->front();
}

// The two ends of a new pipe as descriptors.
void make_pipe(int& read_fd, int& write_fd) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  read_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(r), _O_RDONLY | _O_BINARY);
  write_fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(w), _O_WRONLY | _O_BINARY);
  ASSERT_GE(read_fd, 0);
  ASSERT_GE(write_fd, 0);
}

TEST(WindowsConsole, APipeIsNoConsole) {
  int r = -1, w = -1;
  make_pipe(r, w);
  for (int fd : {r, w}) {
    EXPECT_FALSE(is_terminal(fd));
    EXPECT_FALSE(terminal_columns(fd));
  }
  platform::close_file(r);
  platform::close_file(w);
}

TEST(WindowsConsole, InterruptibleReadsReadAsReadSomeDoes) {
  int r = -1, w = -1;
  make_pipe(r, w);
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  auto put = platform::write_some(w, ByteView(abc, sizeof abc));
  ASSERT_TRUE(put);
  ASSERT_EQ(*put, 3u);
  platform::close_file(w);
  std::uint8_t buf[8] = {};
  auto got = read_interruptible(r, buf, sizeof buf);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, 3u);
  EXPECT_EQ(std::string(buf, buf + 3), "abc");
  // The writing end is closed: the end of the input.
  got = read_interruptible(r, buf, sizeof buf);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, 0u);
  platform::close_file(r);
}

}  // namespace
}  // namespace bzdelta::cli
