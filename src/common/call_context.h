// What one diff or patch call asks of the engine beyond its inputs: how many
// threads it may use and the token that cancels it. The entry points set it
// for the calling thread with a CallScope; the pool carries it to the
// threads that run the call's jobs, so code at any depth reads it without
// having it passed down.
#pragma once

#include <bzdelta/cancel.h>
#include <bzdelta/result.h>

#include <cstddef>

namespace bzdelta {

struct CallContext {
  // Engine threads for the call, the caller's own included; 0: no limit
  // beyond the pool's size, and the engine may look at the machine's load.
  std::size_t threads = 0;
  const CancelToken* cancel = nullptr;
};

// The context of the call the current thread works for; the default one
// outside any call.
const CallContext& current_call() noexcept;

// Makes `context` the current thread's for the scope's lifetime.
class CallScope {
 public:
  explicit CallScope(const CallContext& context) noexcept;
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  CallContext saved_;
};

// Whether the current call has been cancelled: one relaxed load, cheap
// enough for a loop that checks every few MiB of work.
inline bool call_cancelled() noexcept {
  const CancelToken* token = current_call().cancel;
  return token != nullptr && token->cancelled();
}

// Unmaps [data, data + size). For a cancelled call and a large mapping
// (where giving the pages back takes a good part of a second per GiB) this
// happens on a thread of the shared pool, so that the call returns at once; the
// memory is then given back shortly after.
void release_mapping(void* data, std::size_t size) noexcept;

// kCancelled, whose display is "The operation was aborted".
inline IoError cancelled_error() { return IoError::kind_only(IoErrorKind::kCancelled); }

// Returns kCancelled from the enclosing function when the call is cancelled.
#define BZ_RETURN_IF_CANCELLED()                           \
  do {                                                     \
    if (::bzdelta::call_cancelled()) {                     \
      return ::bzdelta::Err(::bzdelta::cancelled_error()); \
    }                                                      \
  } while (0)

}  // namespace bzdelta
