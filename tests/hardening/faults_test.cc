// Faults of the file system and the process around a diff or patch: a full
// disk, a file-size limit, permission denied, directories where files are
// expected, signals interrupting every read and write, memory exhaustion
// under an address-space limit, and pool threads that cannot be started.
// Each must end in its error, never in a crash, a hang or a wrong file.
//
// Limits and lost privileges are applied in a child process
// (bzdelta_fault_child), so they cannot leak into the rest of the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "diff/diff.h"
#include "patch/patch.h"
#include "support/sanitizer.h"
#include "support/stream_builder.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

using test::read_file;
using test::TempDir;
using test::to_bytes;
using test::write_file;

const std::string kNoSpace = "No space left on device (os error 28)";
const std::string kTooLarge = "File too large (os error 27)";
const std::string kDenied = "Permission denied (os error 13)";
const std::string kIsDir = "Is a directory (os error 21)";

std::string describe(const IoResult<void>& r) { return r ? "ok" : r.error().display(); }

// An old file and an edited new file of `size` bytes whose patch does not
// compress away: both carry random bytes.
struct Pair {
  Bytes old, neu;
  explicit Pair(std::size_t size, std::uint64_t seed) {
    old = test::random_bytes(size, seed);
    neu = old;
    Bytes fresh = test::random_bytes(size / 2, seed + 1);
    std::copy(fresh.begin(), fresh.end(), neu.begin() + static_cast<std::ptrdiff_t>(size / 4));
    for (std::size_t i = 0; i < size; i += 997) neu[i] ^= 0x21;
  }
};

// Runs the fault child with `args` and returns what it printed, without
// the final newline; fails the test unless it exited normally, or when
// `may_be_killed`, ended by a signal.
std::string run_child(const std::vector<std::string>& args, int* status_out = nullptr,
                      bool may_be_killed = false) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    std::vector<char*> argv;
    std::string child = BZDELTA_FAULT_CHILD;
    argv.push_back(child.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (status_out) *status_out = status;
  if (!may_be_killed) {
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  }
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The runner's arguments that make the child run as "nobody" when the suite
// runs as root; none otherwise.
std::vector<std::string> as_nobody_under_root() {
  if (::geteuid() == 0) return {"--uid", "65534"};
  return {};
}

// While it lives, children start without the leak checker (in a sanitized
// build; elsewhere it does nothing). The leak checker needs a thread of its
// own at exit, which the limit denies: the child would end in the checker's
// fatal error instead.
class ChildrenWithoutLeakChecker {
 public:
  ChildrenWithoutLeakChecker() {
#ifdef BZDELTA_SANITIZED
    const char* inherited = std::getenv("ASAN_OPTIONS");
    had_ = inherited != nullptr;
    saved_ = inherited ? inherited : "";
    ::setenv("ASAN_OPTIONS", (saved_ + (saved_.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
#endif
  }
  ChildrenWithoutLeakChecker(const ChildrenWithoutLeakChecker&) = delete;
  ChildrenWithoutLeakChecker& operator=(const ChildrenWithoutLeakChecker&) = delete;
  ~ChildrenWithoutLeakChecker() {
#ifdef BZDELTA_SANITIZED
    had_ ? ::setenv("ASAN_OPTIONS", saved_.c_str(), 1) : ::unsetenv("ASAN_OPTIONS");
#endif
  }

 private:
  [[maybe_unused]] bool had_ = false;
  [[maybe_unused]] std::string saved_;
};

// A file system of 64 KiB (a tmpfs) mounted on an existing folder while it
// lives, where the process may mount one.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::string path) : path_(std::move(path)) {
    if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, "size=64k") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Why it could not be mounted.
  const std::string& why() const { return why_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string why_;
};

class Faults : public testing::Test {
 protected:
  TempDir dir_;
  std::string old_ = dir_.file("old"), new_ = dir_.file("new"), patch_ = dir_.file("patch"),
              out_ = dir_.file("out");

  // Writes the pair as old_ and new_ and gives the bytes of its patch.
  Bytes patch_of(const Pair& pair) {
    write_file(old_, pair.old);
    write_file(new_, pair.neu);
    EXPECT_TRUE(diff_files(old_, new_, patch_).ok());
    return read_file(patch_);
  }
};

TEST_F(Faults, FullDevice) {
  Pair pair(200000, 1);
  write_file(old_, pair.old);
  write_file(new_, pair.neu);
  EXPECT_EQ(describe(diff_files(old_, new_, "/dev/full")), kNoSpace);
  ASSERT_TRUE(diff_files(old_, new_, patch_).ok());
  EXPECT_EQ(describe(patch_files(old_, "/dev/full", patch_)), kNoSpace);
}

TEST_F(Faults, SmallFileSystemFillsUp) {
  const std::string mnt = dir_.file("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const SmallFileSystem tmpfs(mnt);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.why();

  Pair pair(300000, 2);
  write_file(old_, pair.old);
  write_file(new_, pair.neu);
  // The patch of a random half does not fit into 64 KiB.
  EXPECT_EQ(describe(diff_files(old_, new_, mnt + "/patch")), kNoSpace);
  ASSERT_TRUE(diff_files(old_, new_, patch_).ok());
  ::unlink((mnt + "/patch").c_str());
  EXPECT_EQ(describe(patch_files(old_, mnt + "/new", patch_)), kNoSpace);
  // What fitted stays; the file is not removed.
  struct stat st;
  ASSERT_EQ(::stat((mnt + "/new").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_LT(static_cast<std::size_t>(st.st_size), pair.neu.size());
}

TEST_F(Faults, OutputNamingAnInputOnAFullFileSystem) {
  const std::string mnt = dir_.file("small");
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  const SmallFileSystem tmpfs(mnt);
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmpfs.why();

  // 20 KB grown by 80 KB of random bytes, and two unrelated 40 KB files.
  const Bytes small = test::random_bytes(20000, 11);
  Bytes large = small;
  const Bytes grown = test::random_bytes(80000, 12);
  large.insert(large.end(), grown.begin(), grown.end());
  const Bytes other = test::random_bytes(40000, 13), mid = test::random_bytes(40000, 14);
  write_file(old_, small);
  write_file(new_, large);
  ASSERT_TRUE(diff_files(old_, new_, patch_).ok());
  write_file(out_, other);

  // "f" is the file on the small file system, which the output would
  // replace; the rest of its room is too small for the output.
  const std::string f = mnt + "/f";
  struct Case {
    const char* what;
    IoResult<void> (*op)(const PathString&, const PathString&, const PathString&);
    std::string a, b, c;
    const Bytes& contents;
  };
  const std::vector<Case> cases = {
      {"patch: new file is the old file", patch_files, f, f, patch_, small},
      {"diff: patch file is the old file", diff_files, f, new_, f, small},
      {"diff: patch file is the new file", diff_files, out_, f, f, mid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(f, c.contents);
    EXPECT_EQ(describe(c.op(c.a, c.b, c.c)), kNoSpace);
    EXPECT_EQ(read_file(f), c.contents);
    EXPECT_EQ(test::list_dir(mnt), std::vector<std::string>{"f"});
  }
}

TEST_F(Faults, FileSizeLimit) {
  Pair pair(300000, 3);
  write_file(old_, pair.old);
  write_file(new_, pair.neu);
  EXPECT_EQ(run_child({"--fsize", "20000", "diff", old_, new_, patch_}), kTooLarge);
  ASSERT_TRUE(diff_files(old_, new_, patch_).ok());
  EXPECT_EQ(run_child({"--fsize", "20000", "patch", old_, out_, patch_}), kTooLarge);
  // Under the limit both go through.
  EXPECT_EQ(run_child({"--fsize", "100000000", "patch", old_, out_, patch_}), "ok");
  EXPECT_EQ(read_file(out_), pair.neu);
}

// Outputs that name an input of their operation. The paths are names in
// one folder holding "old", "new", "patch", "link" (a symbolic link to
// "old") and "hard" (another hard link to "old").
struct InPlace {
  const char* what;
  const char* op;
  const char* old_path;
  const char* new_path;
  const char* patch_path;
  const char* target;    // the input the output would overwrite
  const char* replaced;  // the name its temporary file is made from
};
const InPlace kInPlace[] = {
    {"patch: new file is the old file", "patch", "old", "old", "patch", "old", "old"},
    {"patch: new file is the patch file", "patch", "old", "patch", "patch", "patch", "patch"},
    {"patch: new file links to the old file", "patch", "old", "link", "patch", "old", "old"},
    {"patch: new file is a hard link of the old file", "patch", "old", "hard", "patch", "old",
     "hard"},
    {"diff: patch file is the old file", "diff", "old", "new", "old", "old", "old"},
    {"diff: patch file is the new file", "diff", "old", "new", "new", "new", "new"},
};
const std::vector<std::string> kInPlaceFiles = {"hard", "link", "new", "old", "patch"};

// A fresh folder for one InPlace case, and the bytes its files start with.
class InPlaceFolder {
 public:
  InPlaceFolder(const Pair& pair, const Bytes& patch) {
    write_file(path("old"), pair.old);
    write_file(path("new"), pair.neu);
    write_file(path("patch"), patch);
    EXPECT_EQ(::symlink("old", path("link").c_str()), 0);
    EXPECT_EQ(::link(path("old").c_str(), path("hard").c_str()), 0);
  }
  std::string path(const char* name) const { return dir_.file(name); }
  const std::string& folder() const { return dir_.path(); }
  // The fault child's arguments: `options`, then the operation on this
  // folder's files.
  std::vector<std::string> child_args(std::vector<std::string> options, const InPlace& c) const {
    options.push_back(c.op);
    for (const char* name : {c.old_path, c.new_path, c.patch_path}) options.push_back(path(name));
    return options;
  }
  IoResult<void> run(const InPlace& c, bool parallel) const {
    if (std::string(c.op) == "diff") {
      DiffOptions options;
      options.parallel_compression = parallel;
      return diff_files(path(c.old_path), path(c.new_path), path(c.patch_path), options);
    }
    PatchOptions options;
    options.parallel_decoding = parallel;
    return patch_files(path(c.old_path), path(c.new_path), path(c.patch_path), options);
  }
  // The folder holds its five files and the old file's two names still
  // name one file.
  void expect_files_as_made() const {
    EXPECT_EQ(test::list_dir(folder()), kInPlaceFiles);
    struct stat old_st {
    }, hard_st{}, link_st{};
    EXPECT_EQ(::stat(path("old").c_str(), &old_st), 0);
    EXPECT_EQ(::stat(path("hard").c_str(), &hard_st), 0);
    EXPECT_EQ(old_st.st_ino, hard_st.st_ino);
    EXPECT_EQ(::lstat(path("link").c_str(), &link_st), 0);
    EXPECT_TRUE(S_ISLNK(link_st.st_mode));
  }

 private:
  TempDir dir_;
};

TEST_F(Faults, OutputNamingAnInputReplacesItWhole) {
  Pair pair(300000, 8);
  const Bytes patch = patch_of(pair);
  for (const InPlace& c : kInPlace) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (parallel ? ", parallel" : ", serial"));
      InPlaceFolder folder(pair, patch);
      const bool diff = std::string(c.op) == "diff";
      const std::string output = folder.path(diff ? c.patch_path : c.new_path);
      ASSERT_EQ(::chmod(folder.path(c.target).c_str(), 0640), 0);
      auto r = folder.run(c, parallel);
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_EQ(read_file(output), diff ? patch : pair.neu);
      struct stat st {};
      ASSERT_EQ(::stat(output.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(test::list_dir(folder.folder()), kInPlaceFiles);
      // The link still links; a replaced hard link is a file of its own,
      // and the old file's other name keeps the old contents.
      struct stat link_st {};
      ASSERT_EQ(::lstat(folder.path("link").c_str(), &link_st), 0);
      EXPECT_TRUE(S_ISLNK(link_st.st_mode));
      if (std::string(c.new_path) == "hard") {
        EXPECT_EQ(read_file(folder.path("old")), pair.old);
      }
    }
  }
}

TEST_F(Faults, OutputNamingAnInputUnderAFileSizeLimit) {
  Pair pair(300000, 9);
  const Bytes patch = patch_of(pair);
  for (const InPlace& c : kInPlace) {
    SCOPED_TRACE(c.what);
    InPlaceFolder folder(pair, patch);
    const Bytes before = read_file(folder.path(c.target));
    EXPECT_EQ(run_child(folder.child_args({"--fsize", "20000"}, c)), kTooLarge);
    EXPECT_EQ(read_file(folder.path(c.target)), before);
    folder.expect_files_as_made();
  }
}

TEST_F(Faults, OutputNamingAnInputWhenTheWriterIsKilled) {
  // Past the limit the write ends the child by SIGXFSZ, with no chance to
  // clean up: the input stays, and so does the temporary file.
  Pair pair(300000, 10);
  const Bytes patch = patch_of(pair);
  for (const InPlace& c : kInPlace) {
    SCOPED_TRACE(c.what);
    InPlaceFolder folder(pair, patch);
    const Bytes before = read_file(folder.path(c.target));
    int status = 0;
    EXPECT_EQ(run_child(folder.child_args({"--fsize-fatal", "20000"}, c), &status, true), "");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(read_file(folder.path(c.target)), before);

    std::vector<std::string> names = test::list_dir(folder.folder());
    const std::string prefix = std::string(".") + c.replaced + ".bzdelta-";
    ASSERT_EQ(names.size(), kInPlaceFiles.size() + 1);
    EXPECT_EQ(names[0].rfind(prefix, 0), 0u) << names[0];
    EXPECT_EQ(names[0].size(), prefix.size() + 8) << names[0];
    ASSERT_EQ(::unlink(folder.path(names[0].c_str()).c_str()), 0);
    folder.expect_files_as_made();
  }
}

TEST_F(Faults, PermissionDenied) {
  // Root ignores permission bits, so the operations run as "nobody".
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  Pair pair(5000, 4);
  write_file(old_, pair.old);
  write_file(new_, pair.neu);
  ASSERT_TRUE(diff_files(old_, new_, patch_).ok());
  std::string locked = dir_.file("locked");
  write_file(locked, "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0600), 0);
  for (const std::string& f : {old_, new_, patch_}) ASSERT_EQ(::chmod(f.c_str(), 0644), 0);
  std::string closed_dir = dir_.file("closed");
  ASSERT_EQ(::mkdir(closed_dir.c_str(), 0755), 0);
  // A folder anyone may write to, holding a copy of the old file that only
  // its owner may write: replacing it by a rename would be possible.
  std::string open_dir = dir_.file("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  const std::string guarded = open_dir + "/old";
  write_file(guarded, pair.old);
  ASSERT_EQ(::chmod(guarded.c_str(), 0644), 0);

  const std::vector<std::string> as_user = as_nobody_under_root();
  const ChildrenWithoutLeakChecker no_leak_checker;
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"diff: unreadable old file", {"diff", locked, new_, dir_.file("x")}},
      {"diff: unreadable new file", {"diff", old_, locked, dir_.file("x")}},
      {"diff: patch file in a directory without write access",
       {"diff", old_, new_, closed_dir + "/patch"}},
      {"diff: existing patch file without write access", {"diff", old_, new_, locked}},
      {"patch: unreadable old file", {"patch", locked, closed_dir + "/new", patch_}},
      {"patch: unreadable patch file", {"patch", old_, closed_dir + "/new", locked}},
      {"patch: new file in a directory without write access",
       {"patch", old_, closed_dir + "/new", patch_}},
      {"patch: new file is the old file, without write access to it",
       {"patch", guarded, guarded, patch_}},
      {"diff: patch file is the old file, without write access to it",
       {"diff", guarded, new_, guarded}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = as_user;
    args.insert(args.end(), c.args.begin(), c.args.end());
    int status = 0;
    std::string got = run_child(args, &status);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << got;
    EXPECT_EQ(got, kDenied);
  }
  EXPECT_EQ(read_file(locked), to_bytes("secret"));
  EXPECT_EQ(read_file(guarded), pair.old);
  EXPECT_EQ(test::list_dir(open_dir), std::vector<std::string>{"old"});
}

TEST_F(Faults, DirectoryWhereAFileIsExpected) {
  Pair pair(5000, 5);
  write_file(old_, pair.old);
  write_file(new_, pair.neu);
  ASSERT_TRUE(diff_files(old_, new_, patch_).ok());
  const std::string d = dir_.path();
  struct Case {
    const char* what;
    IoResult<void> (*op)(const PathString&, const PathString&, const PathString&);
    std::string a, b, c;
  };
  const std::vector<Case> cases = {
      {"diff: old file", diff_files, d, new_, out_},
      {"diff: new file", diff_files, old_, d, out_},
      {"diff: patch file", diff_files, old_, new_, d},
      {"patch: old file", patch_files, d, out_, patch_},
      {"patch: patch file", patch_files, old_, out_, d},
      {"patch: new file", patch_files, old_, d, patch_},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(c.op(c.a, c.b, c.c)), kIsDir);
  }
  EXPECT_FALSE(test::file_exists(out_));
}

// Signals that interrupt the system calls of one thread, from a handler
// installed without SA_RESTART.
std::atomic<int> g_signals{0};
void count_signal(int) { g_signals.fetch_add(1, std::memory_order_relaxed); }

class SignalStorm {
 public:
  explicit SignalStorm(pthread_t target) {
    struct sigaction sa {};
    sa.sa_handler = count_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocked calls fail with EINTR
    ::sigaction(SIGUSR1, &sa, &previous_);
    sender_ = std::thread([this, target] {
      while (!stop_.load()) {
        ::pthread_kill(target, SIGUSR1);
        ::usleep(20);
      }
    });
  }
  ~SignalStorm() {
    stop_ = true;
    sender_.join();
    ::sigaction(SIGUSR1, &previous_, nullptr);
  }

 private:
  struct sigaction previous_ {};
  std::atomic<bool> stop_{false};
  std::thread sender_;
};

// Feeds `data` into a FIFO slowly, so that its reader keeps blocking.
std::thread slow_feeder(const std::string& fifo, const Bytes& data) {
  return std::thread([fifo, &data] {
    int fd = ::open(fifo.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (std::size_t pos = 0; pos < data.size();) {
      std::size_t n = std::min<std::size_t>(16384, data.size() - pos);
      ssize_t w = ::write(fd, data.data() + pos, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      pos += static_cast<std::size_t>(w);
      ::usleep(200);
    }
    ::close(fd);
  });
}

// Drains a FIFO slowly into `out`, so that its writer keeps blocking.
std::thread slow_drainer(const std::string& fifo, Bytes& out) {
  return std::thread([fifo, &out] {
    int fd = ::open(fifo.c_str(), O_RDONLY);
    if (fd < 0) return;
    std::uint8_t buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
      ::usleep(200);
    }
    ::close(fd);
  });
}

TEST_F(Faults, SignalsInterruptingReadsAndWrites) {
  Pair pair(1 << 20, 6);
  const Bytes patch = patch_of(pair);

  std::vector<std::string> fifos;
  for (const char* name : {"old.fifo", "new.fifo", "patch.fifo", "probe.fifo"}) {
    fifos.push_back(dir_.file(name));
    ASSERT_EQ(::mkfifo(fifos.back().c_str(), 0600), 0);
  }
  const std::string &old_fifo = fifos[0], &new_fifo = fifos[1], &patch_fifo = fifos[2];
  SignalStorm storm(::pthread_self());

  // The storm really interrupts a blocked read: a raw read without retry
  // on a slow FIFO sees EINTR.
  {
    Bytes probe(1 << 20, 7);
    std::thread feeder = slow_feeder(fifos[3], probe);
    int fd;
    while ((fd = ::open(fifos[3].c_str(), O_RDONLY)) < 0 && errno == EINTR) {
    }
    ASSERT_GE(fd, 0);
    int interrupted = 0;
    std::uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        ++interrupted;
        continue;
      }
      if (n <= 0) break;
    }
    ::close(fd);
    feeder.join();
    EXPECT_GT(interrupted, 0);
  }

  // diff_files reading both inputs from FIFOs and writing the patch into one.
  {
    Bytes written;
    std::thread a = slow_feeder(old_fifo, pair.old), b = slow_feeder(new_fifo, pair.neu),
                c = slow_drainer(patch_fifo, written);
    int before = g_signals.load();
    auto r = diff_files(old_fifo, new_fifo, patch_fifo);
    int during = g_signals.load() - before;
    a.join();
    b.join();
    c.join();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(written, patch);
    EXPECT_GT(during, 10);
  }
  // patch_files reading the old file and the patch from FIFOs and writing
  // the new file into one.
  {
    Bytes rebuilt;
    std::thread a = slow_feeder(old_fifo, pair.old), b = slow_feeder(patch_fifo, patch),
                c = slow_drainer(new_fifo, rebuilt);
    int before = g_signals.load();
    auto r = patch_files(old_fifo, new_fifo, patch_fifo);
    int during = g_signals.load() - before;
    a.join();
    b.join();
    c.join();
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(rebuilt, pair.neu);
    EXPECT_GT(during, 10);
  }
}

// A pool of eight threads in a process that may start fewer: a user's
// process-count limit counts that user's threads, and root is exempt from
// it, so the child runs as "nobody" when the suite runs as root. The pool
// runs with the threads it got, down to none.
TEST_F(Faults, ThreadsThatCannotStartUnderAProcessCountLimit) {
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  Pair pair(300000, 8);
  const Bytes patch = patch_of(pair);
  for (const std::string& f : {old_, new_}) ASSERT_EQ(::chmod(f.c_str(), 0644), 0);

  const std::vector<std::string> as_user = as_nobody_under_root();
  const ChildrenWithoutLeakChecker no_leak_checker;
  // 1: the child's own thread only, no worker starts; 4: three of eight.
  for (const char* nproc : {"1", "4"}) {
    SCOPED_TRACE(std::string("RLIMIT_NPROC ") + nproc);
    const std::string made = dir_.file(std::string("patch-") + nproc);
    const std::string rebuilt = dir_.file(std::string("new-") + nproc);
    std::vector<std::string> limits = as_user;
    for (const char* a : {"--nproc", nproc, "--threads", "8"}) limits.push_back(a);
    struct Step {
      const char* what;
      std::vector<std::string> args;
    };
    const std::vector<Step> steps = {{"diff", {"diff", old_, new_, made}},
                                     {"patch", {"patch", old_, rebuilt, patch_}}};
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      std::vector<std::string> args = limits;
      args.insert(args.end(), step.args.begin(), step.args.end());
      int status = 0;
      const std::string got = run_child(args, &status);
      if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << got;
      EXPECT_EQ(got, "ok");
    }
    EXPECT_EQ(read_file(made), patch);
    EXPECT_EQ(read_file(rebuilt), pair.neu);
  }
}

#ifndef BZDELTA_ASAN
// (AddressSanitizer reserves terabytes of address space for itself and
// aborts instead of failing an allocation, so it cannot run under a limit.)

TEST_F(Faults, DecompressionBombUnderAnAddressSpaceLimit) {
  // 1.5 KB of bzip2 that expands to 2 GiB of patch stream (one entry
  // announcing 2^40 extra bytes). With 768 MiB of address space the new
  // buffer cannot grow far enough.
  std::string bomb = std::string(BZDELTA_HARDENING_DATA) + "/bomb-2g.bz2";
  write_file(old_, "old");
  EXPECT_EQ(run_child({"--as", std::to_string(768ull << 20), "patch", old_, out_, bomb}),
            "out of memory");
  EXPECT_FALSE(test::file_exists(out_));
}

TEST_F(Faults, AnnouncedCountsAllocateNothingUnderAnAddressSpaceLimit) {
  // Counts of a terabyte and of 2^62 with a few KiB behind them: with
  // 256 MiB of address space the patch still reaches the end of the stream.
  write_file(old_, "old file");
  for (auto [diff_len, extra_len] : {std::pair{std::uint64_t{0}, std::uint64_t{1} << 40},
                                     std::pair{std::uint64_t{1} << 62, std::uint64_t{0}}}) {
    write_file(patch_, test::bzip2(test::Stream{}.words(diff_len, extra_len, 0).zeros(8192).bytes));
    EXPECT_EQ(run_child({"--as", std::to_string(256ull << 20), "patch", old_, out_, patch_}),
              "unexpected end of file");
  }
}

TEST_F(Faults, DiffOfLargeInputsUnderAnAddressSpaceLimit) {
  // Sparse inputs of 256 MiB each: reading them fits, the suffix array of
  // the old one does not.
  for (const std::string& f : {old_, new_}) {
    int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 256 << 20), 0);
    ::close(fd);
  }
  // The patch file exists by the time the index fails to fit; with either
  // writer, what it holds must not apply (it used to be the complete stream
  // of an empty new file).
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(std::string("BZDELTA_THREADS=") + threads);
    ::setenv("BZDELTA_THREADS", threads, 1);
    EXPECT_EQ(run_child({"--as", std::to_string(1ull << 30), "diff", old_, new_, patch_}),
              "out of memory");
    ::unsetenv("BZDELTA_THREADS");
    EXPECT_EQ(describe(patch_files(old_, out_, patch_)),
              "decompression not finished but EOF reached");
    EXPECT_FALSE(test::file_exists(out_));
  }
}

TEST_F(Faults, ThreadsThatCannotStartUnderAnAddressSpaceLimit) {
  // The child needs about 20 MiB for these inputs on one thread; eight
  // threads' stacks take 64 MiB more. Below that some threads cannot be
  // started, and the space their stacks took may leave too little for the
  // work: the operation ends in its result or in "out of memory".
  Pair pair(256 * 1024, 9);
  const Bytes patch = patch_of(pair);
  for (std::uint64_t mib : {24, 40, 64, 96}) {
    SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
    const std::string as = std::to_string(mib << 20);
    ::unlink(out_.c_str());
    const std::string made = run_child({"--as", as, "--threads", "8", "diff", old_, new_, out_});
    if (made == "ok") {
      EXPECT_EQ(read_file(out_), patch);
    } else {
      EXPECT_EQ(made, "out of memory");
    }
    ::unlink(out_.c_str());
    const std::string rebuilt =
        run_child({"--as", as, "--threads", "8", "patch", old_, out_, patch_});
    if (rebuilt == "ok") {
      EXPECT_EQ(read_file(out_), pair.neu);
    } else {
      EXPECT_EQ(rebuilt, "out of memory");
    }
  }
}
#endif

}  // namespace
}  // namespace bzdelta
