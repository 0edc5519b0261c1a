// The fast pipeline's patch stream with the shared pool at 1, 2 and 15
// threads, against the literal pipeline's, on the two kinds of pair whose
// work the threads split differently: a near-identical pair (few searches,
// long aligned stretches) and a pair without similarity (a search at
// almost every byte, run ahead by the helpers). The pool is made once per
// process from BZDELTA_THREADS, so each thread count runs in a child
// forked before this process has started any thread.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/byte_stream.h"
#include "diff/pipeline.h"
#include "support/generators.h"
#include "support/patch_stream.h"
#include "support/test_support.h"

namespace bzdelta {
namespace {

// A stand-in for a native binary: stretches of varied bytes, zero padding
// and short repeated tables.
Bytes binary_like(std::size_t n, std::uint64_t seed) {
  test::Rng rng{seed};
  Bytes b;
  b.reserve(n);
  while (b.size() < n) {
    const std::size_t len = 16 + rng.below(2048);
    switch (rng.below(4)) {
      case 0: b.insert(b.end(), len, 0); break;
      case 1: {
        const Bytes unit = test::random_bytes(1 + rng.below(16), rng.next() | 1);
        for (std::size_t i = 0; i < len; ++i) b.push_back(unit[i % unit.size()]);
        break;
      }
      default: {
        const Bytes r = test::random_bytes(len, rng.next() | 1);
        b.insert(b.end(), r.begin(), r.end());
      }
    }
  }
  b.resize(n);
  return b;
}

// The fast pipeline's stream in a child whose pool has `threads` threads,
// read back through a pipe; empty with a test failure when the child fails.
Bytes fast_stream_on(const char* threads, const Bytes& old, const Bytes& neu) {
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::setenv("BZDELTA_THREADS", threads, 1);
    test::CaptureSink sink;
    if (!write_patch_stream(old, neu, sink, nullptr, DiffPipeline::kFast).ok()) ::_exit(2);
    for (std::size_t done = 0; done < sink.bytes.size();) {
      const ssize_t n = ::write(fds[1], sink.bytes.data() + done, sink.bytes.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  Bytes got;
  std::uint8_t buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the child with " << threads << " threads failed (status " << status << ")";
    return {};
  }
  return got;
}

TEST(ThreadCounts, FastStreamIsTheLiteralOneOnEveryPoolSize) {
  const Bytes binary = binary_like(std::size_t{1} << 20, 18);
  Bytes moved = test::edited_with_moves(binary, 5, 12);
  moved = test::edited_scattered(moved, 6, 300);
  struct Case {
    std::string what;
    Bytes old, neu;
  } cases[] = {
      {"near-identical binary", binary, moved},
      {"no similarity", test::random_bytes(std::size_t{384} << 10, 31),
       test::random_bytes(std::size_t{384} << 10, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::CaptureSink literal;
    ASSERT_TRUE(write_patch_stream(c.old, c.neu, literal, nullptr, DiffPipeline::kLiteral).ok());
    ASSERT_GT(literal.bytes.size(), 24u);
    for (const char* threads : {"1", "2", "15"}) {
      SCOPED_TRACE(std::string(threads) + " threads");
      EXPECT_TRUE(fast_stream_on(threads, c.old, c.neu) == literal.bytes);
    }
  }
}

}  // namespace
}  // namespace bzdelta
