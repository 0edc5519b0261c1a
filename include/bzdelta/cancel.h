// Cancellation of a running operation from another thread.
//
// The caller owns a CancelToken, passes its address in the operation's
// options and may call cancel() at any moment, from any thread. The
// operation looks at the token at its natural steps (while reading, at each
// stage of the index, each chunk of the scan, each block of the stream) and
// returns IoErrorKind::kCancelled soon after, leaving every output as it was
// before the call. A token that is already cancelled fails the operation
// before it touches any file. A token may be shared by several operations;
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
