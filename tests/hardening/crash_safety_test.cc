// Atomic outputs against a process that dies at any moment: a child
// (bzdelta_fault_child --atomic) runs a patch, in place and not, or a diff,
// and is killed with SIGKILL at moments spread over its whole run, or
// ended by SIGXFSZ at a byte count spread over the output's writes. After
// every death the target holds its old contents or the complete new ones,
// and the folder holds what it held plus at most the one temporary file
// that the killed process could not remove.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "diff/diff.h"
#include "support/generators.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using Pair = test::EditedPair;
using test::list_dir;
using test::read_file;
using test::TempDir;
using test::write_file;
using Clock = std::chrono::steady_clock;

// Starts the fault child with `args`, its output thrown away.
pid_t start_child(const std::vector<std::string>& args) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The parent's buffered output stays the parent's: no stdio call here.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 1);
    std::vector<std::string> copy = args;
    std::string child = BZDELTA_FAULT_CHILD;
    std::vector<char*> argv{child.data()};
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Runs the child to its end; `kill_after`, when set, is when it is sent
// SIGKILL (it may have ended already). Gives the wait status.
int run_child(const std::vector<std::string>& args, std::optional<Clock::duration> kill_after) {
  const pid_t pid = start_child(args);
  if (pid < 0) return -1;
  if (kill_after) {
    std::this_thread::sleep_for(*kill_after);
    // Not yet waited for, the child cannot have been replaced by another
    // process of the same id.
    ::kill(pid, SIGKILL);
  }
  return wait_child(pid);
}

Bytes patch_of(const Pair& pair) {
  auto made = diff_bytes(pair.old, pair.neu);
  EXPECT_TRUE(made.ok());
  return made.ok() ? std::move(made).value() : Bytes();
}

// One operation whose output is the file "target" of a folder that also
// holds "old", "new" and "patch" (the target may be one of them).
struct Scenario {
  const char* name;
  const char* op;
  const char* old_name;
  const char* new_name;
  const char* patch_name;
  const char* target;
  std::vector<std::string> options;  // of the fault child, before --atomic
};

class CrashSafety : public testing::Test {
 protected:
  // The folder as every run starts from it: the pair, its patch, and a file
  // "out" holding other bytes.
  void lay_out(const Pair& pair, const Bytes& patch) const {
    for (const std::string& name : list_dir(dir_.path())) std::remove(dir_.file(name).c_str());
    write_file(dir_.file("old"), pair.old);
    write_file(dir_.file("new"), pair.neu);
    write_file(dir_.file("patch"), patch);
    write_file(dir_.file("out"), "the previous contents of out");
  }
  std::vector<std::string> args(const Scenario& s) const {
    std::vector<std::string> a = s.options;
    a.push_back("--atomic");
    a.push_back(s.op);
    for (const char* name : {s.old_name, s.new_name, s.patch_name}) a.push_back(dir_.file(name));
    return a;
  }
  // Checks the folder after a run: the target is `before` or `after`
  // (which one it is is returned: true for `after`), every other file is
  // as laid out, and at most one temporary file of the target is left,
  // which is removed. `left` counts the runs that left one.
  bool check(const Scenario& s, const Bytes& before, const Bytes& after,
             const std::vector<std::string>& names, int& left) const {
    const Bytes got = read_file(dir_.file(s.target));
    const bool is_after = got == after;
    EXPECT_TRUE(is_after || got == before) << "the target holds " << got.size() << " bytes";
    std::vector<std::string> now = list_dir(dir_.path());
    const std::string prefix = std::string(".") + s.target + ".bzdelta-";
    std::vector<std::string> temporaries;
    for (const std::string& name : now)
      if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 8)
        temporaries.push_back(name);
    EXPECT_LE(temporaries.size(), 1u);
    for (const std::string& name : temporaries) {
      ::unlink(dir_.file(name).c_str());
      now.erase(std::find(now.begin(), now.end(), name));
      ++left;
    }
    EXPECT_EQ(now, names);
    return is_after;
  }

  TempDir dir_;
};

TEST_F(CrashSafety, KilledAtAnyMomentTheTargetIsTheOldOrTheNewFile) {
  const Pair big(1 << 20, 1);      // for the patches
  const Pair small(256 << 10, 2);  // for the diff, which takes longer
  const std::vector<Scenario> scenarios = {
      {"patch in place (new = old)", "patch", "old", "old", "patch", "old", {}},
      {"patch in place, one thread", "patch", "old", "old", "patch", "old", {"--threads", "1"}},
      {"patch over another file", "patch", "old", "out", "patch", "out", {}},
      {"diff over another patch file", "diff", "old", "new", "out", "out", {}},
  };
  constexpr int kKills = 20;
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const bool diff = std::string(s.op) == "diff";
    const Pair& pair = diff ? small : big;
    const Bytes patch = patch_of(pair);
    lay_out(pair, patch);
    const std::vector<std::string> names = list_dir(dir_.path());
    const Bytes before = read_file(dir_.file(s.target));
    const Bytes after = diff ? patch : pair.neu;

    // How long a whole run takes, the slower of two.
    Clock::duration whole{};
    for (int i = 0; i < 2; ++i) {
      lay_out(pair, patch);
      const auto start = Clock::now();
      const int status = run_child(args(s), std::nullopt);
      whole = std::max(whole, Clock::now() - start);
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      int left = 0;
      EXPECT_TRUE(check(s, before, after, names, left));
      EXPECT_EQ(left, 0);
    }

    int killed = 0, old_seen = 0, new_seen = 0, left = 0;
    for (int k = 0; k < kKills; ++k) {
      lay_out(pair, patch);
      const auto when = whole * k / (kKills - 1);
      const int status = run_child(args(s), when);
      if (WIFSIGNALED(status)) {
        EXPECT_EQ(WTERMSIG(status), SIGKILL);
        ++killed;
      } else {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      }
      (check(s, before, after, names, left) ? new_seen : old_seen)++;
    }
    std::cout << "[ evidence ] " << s.name << ": " << kKills << " kills over "
              << std::chrono::duration_cast<std::chrono::milliseconds>(whole).count()
              << " ms: " << killed << " killed the child, " << old_seen
              << " left the old contents, " << new_seen << " the new, " << left
              << " a temporary file\n";
  }
}

TEST_F(CrashSafety, EndedInTheMiddleOfAWriteTheTargetIsTheOldFile) {
  // SIGXFSZ at its default action ends the child inside the write that
  // crosses the file-size limit, with no chance to clean up: every limit
  // below the output's size leaves the target as it was and the partial
  // temporary file behind.
  const Pair pair(1 << 20, 3);
  const Bytes patch = patch_of(pair);
  const std::vector<Scenario> scenarios = {
      {"patch in place (new = old)", "patch", "old", "old", "patch", "old", {}},
      {"patch in place, one thread", "patch", "old", "old", "patch", "old", {"--threads", "1"}},
      {"patch over another file", "patch", "old", "out", "patch", "out", {}},
      {"diff over another patch file", "diff", "old", "new", "out", "out", {}},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    const bool diff = std::string(s.op) == "diff";
    const std::size_t output = diff ? patch.size() : pair.neu.size();
    lay_out(pair, patch);
    const std::vector<std::string> names = list_dir(dir_.path());
    const Bytes before = read_file(dir_.file(s.target));
    for (std::size_t limit : {std::size_t{1}, output / 3, output - 1}) {
      SCOPED_TRACE("file-size limit " + std::to_string(limit));
      lay_out(pair, patch);
      std::vector<std::string> a = {"--fsize-fatal", std::to_string(limit)};
      for (const std::string& arg : args(s)) a.push_back(arg);
      const int status = run_child(a, std::nullopt);
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
      int left = 0;
      EXPECT_FALSE(check(s, before, diff ? patch : pair.neu, names, left));
      EXPECT_EQ(left, 1);
    }
  }
}

}  // namespace
}  // namespace bzdelta
