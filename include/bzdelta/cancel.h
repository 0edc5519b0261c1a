// Cancellation of a running operation from another thread.
//
// The caller owns a CancelToken, passes its address in the operation's
// options and may call cancel() at any moment, from any thread. The
// operation looks at the token at its natural steps (while reading, at each
// stage of the index, each chunk of the scan, each block of the stream) and
// returns IoErrorKind::kCancelled soon after (tens of milliseconds on a
// 1 GiB pair), leaving every output as it was before the call, with one
// exception: diff_files writing its patch file in place (not atomic, the
// patch path naming no input) truncates it once both inputs are read, so
// one cancelled after that leaves it empty or holding part of a stream; set
// DiffOptions::atomic to keep the old content. A cancelled call gives its
// large buffers back on a thread of its own, shortly after it returns. A
// token that is already cancelled fails the operation before it touches any
// file. A token may be shared by several operations;
// it cannot be reset.
#pragma once

#include <atomic>

namespace bzdelta {

class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<bool> cancelled_{false};
};

}  // namespace bzdelta
