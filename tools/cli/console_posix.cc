// The command-line tool's console on POSIX systems (console.h).
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <new>

#include "console.h"

namespace bzdelta::cli {

// --- The terminal -----------------------------------------------------------

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

std::optional<int> terminal_columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return static_cast<int>(ws.ws_col);
  return std::nullopt;
}

// --- Stop signals -----------------------------------------------------------

namespace {

// The stop signals' state, touched only by the handler: the caller's
// handler, the first stop signal and when it came.
void (*stop_handler)(int) = nullptr;
volatile sig_atomic_t first_stop = 0;
std::int64_t first_stop_ns = 0;

// The same signal again within this long of the first is the same stop
// delivered twice (a terminal's Ctrl-C reaching both a wrapper, which
// passes it on, and this process), not a second one.
constexpr std::int64_t kRepeatWindowNs = 250'000'000;

std::int64_t monotonic_ns() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

extern "C" void on_stop(int signo) {
  if (first_stop == 0) {
    first_stop = signo;
    first_stop_ns = monotonic_ns();
    stop_handler(signo);
    return;
  }
  if (signo == first_stop && monotonic_ns() - first_stop_ns < kRepeatWindowNs) return;
  // A second stop ends the process as the signal does by default.
  signal(signo, SIG_DFL);
  raise(signo);
}

}  // namespace

void on_stop_signal(void (*handler)(int)) {
  stop_handler = handler;
  struct sigaction action {};
  action.sa_handler = on_stop;
  sigemptyset(&action.sa_mask);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&action.sa_mask, signo);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the process was started with ignored (a background job of
    // a shell, nohup) stays ignored.
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    sigaction(signo, &action, nullptr);
  }
}

IoResult<std::size_t> read_interruptible(int fd, std::uint8_t* dst, std::size_t size) {
  const ssize_t n = ::read(fd, dst, std::min<std::size_t>(size, SSIZE_MAX));
  if (n >= 0) return static_cast<std::size_t>(n);
  if (errno == EINTR) return Err(IoError::kind_only(IoErrorKind::kInterrupted));
  return Err(IoError::last_os());
}

// --- The command line -------------------------------------------------------

std::optional<std::vector<std::string>> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

void use_utf8_output() {}

}  // namespace bzdelta::cli
