#include "binding/tasks.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "binding/entry_points.h"
#include "binding/js_string.h"

namespace bzdelta::binding {
namespace {

// The least time between two progress calls queued for the JavaScript thread.
constexpr auto kProgressInterval = std::chrono::milliseconds(50);

const char* phase_name(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::kSorting: return "indexing";
    case ProgressPhase::kScanning: return "scanning";
    case ProgressPhase::kApplying: return "applying";
  }
  return "working";
}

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

  // Engine thread: the engine's ProgressCallback.
  void report(ProgressPhase p, std::uint64_t d, std::uint64_t t) {
    std::lock_guard<std::mutex> lock(mu);
    phase = p;
    done = d;
    total = t;
    ++sequence;
  }

  // Ticker thread: one call queued per interval until the engine returns.
  void tick() {
    std::unique_lock<std::mutex> lock(mu);
    while (!finished) {
      if (wake.wait_for(lock, kProgressInterval, [this] { return finished; })) break;
      if (queued) continue;
      queued = true;
      lock.unlock();
      const bool sent =
          napi_call_threadsafe_function(tsfn, nullptr, napi_tsfn_nonblocking) == napi_ok;
      lock.lock();
      if (!sent) queued = false;
    }
  }

  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu);
      finished = true;
    }
    wake.notify_all();
  }

  // JavaScript thread: whether JavaScript can run here (`probe` is a
  // function that does nothing); when not, the task is cancelled.
  bool javascript_runs(napi_env env, napi_value probe) {
    napi_value undefined = nullptr, ignored = nullptr;
    if (probe != nullptr && napi_get_undefined(env, &undefined) == napi_ok &&
        napi_call_function(env, undefined, probe, 0, nullptr, &ignored) == napi_ok) {
      return true;
    }
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value exception = nullptr;
      (void)napi_get_and_clear_last_exception(env, &exception);
    }
    if (token != nullptr) token->cancel();
    return false;
  }

  // JavaScript thread: calls onProgress with the latest report unless it
  // was delivered already. A throw is kept and cancels the task.
  void deliver(napi_env env) {
    ProgressPhase p;
    std::uint64_t d, t, s;
    {
      std::lock_guard<std::mutex> lock(mu);
      queued = false;
      p = phase;
      d = done;
      t = total;
      s = sequence;
    }
    if (settled || threw || s == delivered || on_progress == nullptr) return;
    napi_value callback = nullptr;
    if (napi_get_reference_value(env, on_progress, &callback) != napi_ok) return;
    delivered = s;
    napi_value object = nullptr, name = nullptr, done_value = nullptr, total_value = nullptr;
    napi_value undefined = nullptr, ignored = nullptr;
    if (napi_create_object(env, &object) != napi_ok ||
        napi_create_string_utf8(env, phase_name(p), NAPI_AUTO_LENGTH, &name) != napi_ok ||
        napi_create_double(env, static_cast<double>(d), &done_value) != napi_ok ||
        napi_create_double(env, static_cast<double>(t), &total_value) != napi_ok ||
        napi_set_named_property(env, object, "phase", name) != napi_ok ||
        napi_set_named_property(env, object, "done", done_value) != napi_ok ||
        napi_set_named_property(env, object, "total", total_value) != napi_ok ||
        napi_get_undefined(env, &undefined) != napi_ok) {
      return;
    }
    if (napi_call_function(env, undefined, callback, 1, &object, &ignored) == napi_ok) return;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) != napi_ok || !pending) return;
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return;
    threw = thrown.hold(env, exception);
    if (token != nullptr) token->cancel();
  }
};

napi_value do_nothing(napi_env /*env*/, napi_callback_info /*info*/) { return nullptr; }

// JavaScript thread: the ticker's call. `probe` is the thread-safe
// function's own function, do_nothing.
void call_progress(napi_env env, napi_value probe, void* context, void* /*data*/) {
  auto* relay = static_cast<ProgressRelay*>(context);
  if (env == nullptr || relay->settled) return;
  if (relay->javascript_runs(env, probe)) relay->deliver(env);
}

void finalize_relay(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<ProgressRelay*>(data);
}

// The token of a task, shared by the task and its abort listener, which may
// outlive it; the listener's finalizer drops its share.
using SharedToken = std::shared_ptr<CancelToken>;

napi_value on_abort(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
    (*static_cast<SharedToken*>(data))->cancel();
  }
  return nullptr;
}

void finalize_listener(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<SharedToken*>(data);
}

// Environment teardown (a worker's terminate(), the process's exit) with the
// task in flight: the engine is told to stop, so the teardown does not wait
// for the whole operation.
void cancel_on_cleanup(void* token) { static_cast<CancelToken*>(token)->cancel(); }

// One per call: made by start_task, owned by the work item from its creation
// until the completion frees it. The execute step writes only `result` and
// `cancelled`.
template <typename Task>
struct WorkRecord {
  Task task;
  napi_deferred deferred = nullptr;
  std::optional<JsResult<void>> result;
  bool cancelled = false;
  napi_async_work work = nullptr;
  SharedToken token;
  bool cleanup_hook = false;
  // The AbortSignal and its listener, while the task runs.
  napi_ref signal = nullptr;
  napi_ref listener = nullptr;
  // The relay to the JavaScript thread (owned by its thread-safe function).
  ProgressRelay* relay = nullptr;
};

std::string start_failure(const char* step) { return std::string(step) + " in " + kStartTaskName; }

// Worker-pool thread: touches no JavaScript value.
template <typename Task>
void execute(napi_env /*env*/, void* data) {
  auto* record = static_cast<WorkRecord<Task>*>(data);
  ProgressRelay* relay = record->relay;
  std::thread ticker;
  try {
    ticker = std::thread([relay] { relay->tick(); });
  } catch (const std::system_error&) {
    // Without it the task runs the same, with neither progress calls before
    // the end nor the teardown check.
  } catch (const std::bad_alloc&) {
    // The same.
  }
  // Nothing may be thrown out of this thread.
  try {
    EngineHooks hooks;
    hooks.cancel = record->token.get();
    hooks.progress = [relay](ProgressPhase phase, std::uint64_t done, std::uint64_t total) {
      relay->report(phase, done, total);
    };
    record->result.emplace(
        Task::run(record->task.paths, record->task.options, hooks, &record->cancelled));
  } catch (const std::bad_alloc&) {
    record->result.emplace(Err(Error(Status::GenericFailure, kOutOfMemory)));
  }
  relay->finish();
  if (ticker.joinable()) ticker.join();
}

// Calls signal.<method>('abort', listener).
void listen(napi_env env, napi_value signal, napi_value listener, const char* method) {
  napi_value function = nullptr, type = nullptr, ignored = nullptr;
  if (napi_get_named_property(env, signal, method, &function) != napi_ok ||
      napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &type) != napi_ok) {
    return;
  }
  napi_value argv[2] = {type, listener};
  if (napi_call_function(env, signal, function, 2, argv, &ignored) != napi_ok) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value exception = nullptr;
      (void)napi_get_and_clear_last_exception(env, &exception);
    }
  }
}

napi_value reference_value(napi_env env, napi_ref ref) {
  napi_value value = nullptr;
  if (ref == nullptr || napi_get_reference_value(env, ref, &value) != napi_ok) return nullptr;
  return value;
}

// The signal's reason when it is aborted, else null.
napi_value abort_reason(napi_env env, napi_value signal) {
  napi_value aborted = nullptr, reason = nullptr;
  bool flag = false;
  if (signal == nullptr || napi_get_named_property(env, signal, "aborted", &aborted) != napi_ok ||
      napi_get_value_bool(env, aborted, &flag) != napi_ok || !flag) {
    return nullptr;
  }
  if (napi_get_named_property(env, signal, "reason", &reason) != napi_ok) {
    (void)napi_get_undefined(env, &reason);
  }
  return reason;
}

// JavaScript thread: everything the task holds besides its result, given
// back before it settles. The last progress report is delivered first.
template <typename Task>
void release_hooks(napi_env env, WorkRecord<Task>& record) {
  if (ProgressRelay* relay = record.relay) {
    relay->deliver(env);
    relay->settled = true;
    relay->token = nullptr;
    if (relay->on_progress != nullptr) (void)napi_delete_reference(env, relay->on_progress);
    relay->on_progress = nullptr;
    (void)napi_release_threadsafe_function(relay->tsfn, napi_tsfn_release);
  }
  if (record.listener != nullptr) {
    napi_value signal = reference_value(env, record.signal);
    napi_value listener = reference_value(env, record.listener);
    if (signal != nullptr && listener != nullptr) {
      listen(env, signal, listener, "removeEventListener");
    }
    (void)napi_delete_reference(env, record.listener);
    record.listener = nullptr;
  }
  if (record.cleanup_hook) {
    (void)napi_remove_env_cleanup_hook(env, cancel_on_cleanup, record.token.get());
    record.cleanup_hook = false;
  }
}

// The text of a thrown value for the warning: a string as it is, an Error's
// message; nothing for any other value.
std::string thrown_text(napi_env env, napi_value thrown) {
  napi_valuetype type = napi_undefined;
  bool is_error = false;
  napi_value message = thrown;
  if (thrown == nullptr || napi_typeof(env, thrown, &type) != napi_ok) return {};
  if (type != napi_string) {
    if (napi_is_error(env, thrown, &is_error) != napi_ok || !is_error ||
        napi_get_named_property(env, thrown, "message", &message) != napi_ok ||
        napi_typeof(env, message, &type) != napi_ok || type != napi_string) {
      drop_pending_exception(env);
      return {};
    }
  }
  std::string text;
  if (read_utf8(env, message, &text) != napi_ok) text.clear();
  return text;
}

// A throw of onProgress that came when the output was already in place: the
// call has succeeded and cannot be undone, so the thrown value goes to
// process.emitWarning(), as the `cause` of a warning that says so.
void warn_late_throw(napi_env env, napi_value thrown) {
  std::string text = "onProgress threw after the output was complete; the call succeeded";
  if (const std::string detail = thrown_text(env, thrown); !detail.empty()) text += ": " + detail;
  napi_value global = nullptr, process = nullptr, emit = nullptr, message = nullptr,
             warning = nullptr, name = nullptr, ignored = nullptr;
  if (napi_get_global(env, &global) != napi_ok ||
      napi_get_named_property(env, global, "process", &process) != napi_ok ||
      napi_get_named_property(env, process, "emitWarning", &emit) != napi_ok ||
      napi_create_string_utf8(env, text.data(), text.size(), &message) != napi_ok ||
      napi_create_error(env, nullptr, message, &warning) != napi_ok ||
      napi_create_string_utf8(env, "Warning", NAPI_AUTO_LENGTH, &name) != napi_ok ||
      napi_set_named_property(env, warning, "name", name) != napi_ok) {
    drop_pending_exception(env);
    return;
  }
  if (thrown != nullptr) define_cause(env, warning, thrown);
  if (napi_call_function(env, process, emit, 1, &warning, &ignored) != napi_ok)
    drop_pending_exception(env);
}

// JavaScript thread, after execute has returned.
template <typename Task>
void complete(napi_env env, napi_status status, void* data) {
  std::unique_ptr<WorkRecord<Task>> record(static_cast<WorkRecord<Task>*>(data));
  napi_deferred deferred = record->deferred;
  napi_async_work work = record->work;

  release_hooks(env, *record);

  JsResult<void> result = Err(Error(status_from_napi(status), kNotCompleted));
  if (status == napi_ok && record->result) result = std::move(*record->result);

  // A throwing onProgress decides the outcome of a call that failed; then
  // an abort of the signal that stopped the engine. A call that succeeded
  // has its output in place: neither turns it into a failure.
  std::optional<napi_value> rejection;
  if (record->relay != nullptr && record->relay->threw) {
    napi_value thrown = record->relay->thrown.get(env);
    record->relay->thrown.release(env);
    if (result.ok()) {
      warn_late_throw(env, thrown);
    } else {
      rejection = thrown;
    }
  } else if (!result.ok() && record->cancelled) {
    if (napi_value reason = abort_reason(env, reference_value(env, record->signal))) {
      rejection = make_abort_error(env, reason);
    }
  }
  if (record->signal != nullptr) (void)napi_delete_reference(env, record->signal);
  record->signal = nullptr;

  std::optional<Error> noted;
  if (rejection) {
    if (napi_status s = napi_reject_deferred(env, deferred, *rejection); s != napi_ok) {
      noted.emplace(status_from_napi(s), "Reject promise failed");
    }
  } else if (result.ok()) {
    napi_value undefined = nullptr;
    napi_status got = napi_get_undefined(env, &undefined);
    if (got == napi_ok) {
      if (napi_status s = napi_resolve_deferred(env, deferred, undefined); s != napi_ok) {
        noted.emplace(status_from_napi(s), "Resolve promise failed");
      }
    } else {
      result = Err(Error(status_from_napi(got), "Failed to create napi undefined value"));
    }
  }
  if (!rejection && !result.ok()) {
    napi_value reason = to_js_value(env, std::move(result).error());
    if (napi_status s = napi_reject_deferred(env, deferred, reason); s != napi_ok) {
      noted.emplace(status_from_napi(s), "Reject promise failed");
    }
  }

  record.reset();
  napi_status deleted = napi_delete_async_work(env, work);
  if (noted) {
    throw_error(env, std::move(*noted));
  } else if (deleted != napi_ok) {
    throw_error(env, Error(status_from_napi(deleted), "Delete async work failed"));
  }
}

template <typename Task>
napi_value async_entry(napi_env env, napi_callback_info info) {
  return out_of_memory_thrown(env, [&]() -> napi_value {
    auto call = read_call(env, info, true);
    if (!call.ok()) {
      throw_error(env, std::move(call).error());
      return nullptr;
    }
    auto promise = start_task(env, Task{std::move(call->paths), call->options});
    if (!promise.ok()) {
      throw_error(env, std::move(promise).error());
      return nullptr;
    }
    return *promise;
  });
}

// Connects the task's signal, progress callback and teardown hook; on
// failure what was connected stays in the record for release_hooks.
template <typename Task>
JsResult<void> connect_hooks(napi_env env, WorkRecord<Task>& record, napi_value signal,
                             napi_value on_progress) {
  if (signal != nullptr) {
    BZDELTA_TRY(check(napi_create_reference(env, signal, 1, &record.signal),
                      start_failure("Create signal reference failed")));
    auto* share = new SharedToken(record.token);
    napi_value listener = nullptr;
    napi_status made =
        napi_create_function(env, "onAbort", NAPI_AUTO_LENGTH, on_abort, share, &listener);
    if (made == napi_ok)
      made = napi_add_finalizer(env, listener, share, finalize_listener, nullptr, nullptr);
    if (made != napi_ok) {
      delete share;
      return Err(Error(status_from_napi(made), start_failure("Create abort listener failed")));
    }
    BZDELTA_TRY(check(napi_create_reference(env, listener, 1, &record.listener),
                      start_failure("Create listener reference failed")));
    listen(env, signal, listener, "addEventListener");
  }
  {
    auto relay = std::make_unique<ProgressRelay>();
    relay->token = record.token.get();
    napi_value name = nullptr;
    BZDELTA_TRY(check(napi_create_string_utf8(env, "bzdelta progress", NAPI_AUTO_LENGTH, &name),
                      start_failure("Create string failed")));
    napi_value probe = nullptr;
    BZDELTA_TRY(
        check(napi_create_function(env, "probe", NAPI_AUTO_LENGTH, do_nothing, nullptr, &probe),
              start_failure("Create function failed")));
    if (on_progress != nullptr) {
      BZDELTA_TRY(check(napi_create_reference(env, on_progress, 1, &relay->on_progress),
                        start_failure("Create progress reference failed")));
    }
    napi_status made =
        napi_create_threadsafe_function(env, probe, nullptr, name, 0, 1, relay.get(),
                                        finalize_relay, relay.get(), call_progress, &relay->tsfn);
    if (made != napi_ok) {
      if (relay->on_progress != nullptr) (void)napi_delete_reference(env, relay->on_progress);
      return Err(Error(status_from_napi(made), start_failure("Create threadsafe function failed")));
    }
    record.relay = relay.release();  // the thread-safe function owns it
  }
  BZDELTA_TRY(check(napi_add_env_cleanup_hook(env, cancel_on_cleanup, record.token.get()),
                    start_failure("Add cleanup hook failed")));
  record.cleanup_hook = true;
  return {};
}

}  // namespace

template <typename Task>
JsResult<napi_value> start_task(napi_env env, Task task) {
  napi_value resource_name = nullptr;
  BZDELTA_TRY(
      check(napi_get_undefined(env, &resource_name), start_failure("Get undefined failed")));

  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  BZDELTA_TRY(
      check(napi_create_promise(env, &deferred, &promise), start_failure("Create promise failed")));
  // Past this point a failure leaves the Promise unsettled; it is never
  // handed out, so nothing waits on it.

  // An already aborted signal rejects at once: no file is touched.
  if (napi_value reason = abort_reason(env, task.options.signal)) {
    BZDELTA_TRY(check(napi_reject_deferred(env, deferred, make_abort_error(env, reason)),
                      start_failure("Reject promise failed")));
    return promise;
  }

  const napi_value signal = task.options.signal;
  const napi_value on_progress = task.options.on_progress;
  task.options.signal = nullptr;
  task.options.on_progress = nullptr;
  // A diff writes its patch file while it works: one that may be cancelled
  // (a signal, or a progress callback that throws) writes through a
  // temporary file, so that a cancelled one leaves the patch file as it was.
  // A patch writes its new file only once all work is done.
  if (signal != nullptr || on_progress != nullptr) task.options.atomic = true;

  auto record = std::make_unique<WorkRecord<Task>>();
  record->task = std::move(task);
  record->deferred = deferred;
  record->token = std::make_shared<CancelToken>();
  if (auto connected = connect_hooks(env, *record, signal, on_progress); !connected.ok()) {
    release_hooks(env, *record);
    return Err(std::move(connected).error());
  }
  auto created = check(napi_create_async_work(env, promise, resource_name, execute<Task>,
                                              complete<Task>, record.get(), &record->work),
                       start_failure("Create async work failed"));
  if (!created.ok()) {
    release_hooks(env, *record);
    return Err(std::move(created).error());
  }

  napi_status queued = napi_queue_async_work(env, record->work);
  if (queued != napi_ok) {
    release_hooks(env, *record);
    (void)napi_delete_async_work(env, record->work);
    return Err(Error(status_from_napi(queued), start_failure("Queue async work failed")));
  }
  (void)record.release();  // the work item owns it until complete()
  return promise;
}

template JsResult<napi_value> start_task<DiffTask>(napi_env, DiffTask);
template JsResult<napi_value> start_task<PatchTask>(napi_env, PatchTask);

napi_value diff(napi_env env, napi_callback_info info) { return async_entry<DiffTask>(env, info); }
napi_value patch(napi_env env, napi_callback_info info) {
  return async_entry<PatchTask>(env, info);
}

}  // namespace bzdelta::binding
