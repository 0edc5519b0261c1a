// The progress relay of an asynchronous task: the engine's progress reports
// carried to the task's onProgress callback on the JavaScript thread, by a
// ticker thread and a thread-safe function; its calls also cancel a task
// whose environment is going away.
#pragma once

#include <bzdelta/bzdelta.h>
#include <node_api.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "binding/error.h"

namespace bzdelta::binding {

// Holds one JavaScript value of any kind (a thrown value may be a string)
// through a one-element array.
struct HeldValue {
  napi_ref ref = nullptr;

  bool hold(napi_env env, napi_value value) {
    napi_value box = nullptr;
    if (napi_create_array_with_length(env, 1, &box) != napi_ok) return false;
    if (napi_set_element(env, box, 0, value) != napi_ok) return false;
    return napi_create_reference(env, box, 1, &ref) == napi_ok;
  }
  napi_value get(napi_env env) const {
    napi_value box = nullptr;
    napi_value value = nullptr;
    if (napi_get_reference_value(env, ref, &box) != napi_ok) return nullptr;
    if (napi_get_element(env, box, 0, &value) != napi_ok) return nullptr;
    return value;
  }
  void release(napi_env env) {
    if (ref != nullptr) (void)napi_delete_reference(env, ref);
    ref = nullptr;
  }
};

// The way between a running task and the JavaScript thread, one per task.
// The engine's thread keeps its latest progress report here; while the task
// runs, a ticker thread queues a call through the thread-safe function every
// kProgressInterval (when none is queued), and the call, on the JavaScript
// thread, first checks that JavaScript can still run there, then delivers
// the latest report to onProgress if there is a new one.
//
// The check is what cancels a task whose environment is going away
// (worker.terminate(), the end of a worker or of the process): Node.js waits
// for the work in flight before it runs any cleanup hook, but it still runs
// the event loop, and with it these calls, while it waits; a call into
// JavaScript then fails, and the token is cancelled.
//
// Owned by the thread-safe function, which deletes it when it is
// finalized, after the task has settled.
struct ProgressRelay {
  napi_threadsafe_function tsfn = nullptr;

  // Shared with the worker threads, under mu.
  std::mutex mu;
  std::condition_variable wake;
  ProgressPhase phase = ProgressPhase::kSorting;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t sequence = 0;  // reports so far
  bool queued = false;
  bool finished = false;  // the engine has returned: the ticker stops

  // JavaScript thread only.
  napi_ref on_progress = nullptr;  // the callback, when there is one
  std::uint64_t delivered = 0;     // the sequence number last delivered
  bool settled = false;            // after the task settled nothing is delivered
  CancelToken* token = nullptr;    // valid until settled
  HeldValue thrown;                // what the callback threw, first time only
  bool threw = false;

  // JavaScript thread: makes the relay of a task cancelled through `token`,
  // with its thread-safe function, which owns it from then on.
  // `on_progress` may be null. A failure's reason is failure(step), the
  // relay then given back.
  static JsResult<ProgressRelay*> open(napi_env env, CancelToken* token, napi_value on_progress,
                                       std::string (*failure)(const char* step));

  // Engine thread: the engine's ProgressCallback.
  void report(ProgressPhase p, std::uint64_t d, std::uint64_t t);

  // Ticker thread: one call queued per interval until the engine returns.
  void tick();
  // Engine thread, once the engine has returned: stops the ticker.
  void finish();

  // JavaScript thread: whether JavaScript can run here (`probe` is a
  // function that does nothing); when not, the task is cancelled.
  bool javascript_runs(napi_env env, napi_value probe);

  // JavaScript thread: calls onProgress with the latest report unless it
  // was delivered already. A throw is kept and cancels the task.
  void deliver(napi_env env);

  // JavaScript thread, as the task settles: delivers the last report, then
  // delivers nothing more and lets the thread-safe function go (which
  // deletes the relay once it is finalized).
  void close(napi_env env);
};

// Engine thread: the relay's ticker thread for as long as the engine runs.
// Without a thread to be had the task runs the same, with neither progress
// calls before the end nor the teardown check.
class ProgressTicker {
 public:
  explicit ProgressTicker(ProgressRelay& relay);
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;
  // Stops the ticker (ProgressRelay::finish) and waits for it.
  ~ProgressTicker();

 private:
  ProgressRelay& relay_;
  std::thread thread_;
};

}  // namespace bzdelta::binding
