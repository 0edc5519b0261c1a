#include "binding/tasks.h"

#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "binding/abort_listener.h"
#include "binding/entry_points.h"
#include "binding/js_string.h"
#include "binding/memory_tasks.h"
#include "binding/progress_relay.h"

namespace bzdelta::binding {
namespace {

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
  AbortListener abort;
  // The relay to the JavaScript thread (owned by its thread-safe function).
  ProgressRelay* relay = nullptr;
};

std::string start_failure(const char* step) { return std::string(step) + " in " + kStartTaskName; }

// Worker-pool thread: touches no JavaScript value.
template <typename Task>
void execute(napi_env /*env*/, void* data) {
  auto* record = static_cast<WorkRecord<Task>*>(data);
  ProgressRelay* relay = record->relay;
  const ProgressTicker ticker(*relay);
  // Nothing may be thrown out of this thread.
  try {
    EngineHooks hooks;
    hooks.cancel = record->token.get();
    hooks.progress = [relay](ProgressPhase phase, std::uint64_t done, std::uint64_t total) {
      relay->report(phase, done, total);
    };
    record->result.emplace(record->task.run(hooks, &record->cancelled));
  } catch (const std::bad_alloc&) {
    record->result.emplace(Err(Error(Status::GenericFailure, kOutOfMemory)));
  }
}

// JavaScript thread: everything the task holds besides its result, given
// back before it settles. The last progress report is delivered first.
template <typename Task>
void release_hooks(napi_env env, WorkRecord<Task>& record) {
  if (record.relay != nullptr) record.relay->close(env);
  record.abort.detach(env);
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
    if (napi_value reason = record->abort.reason(env)) rejection = make_abort_error(env, reason);
  }
  record->abort.release(env);

  std::optional<Error> noted;
  if (rejection) {
    if (napi_status s = napi_reject_deferred(env, deferred, *rejection); s != napi_ok) {
      noted.emplace(status_from_napi(s), "Reject promise failed");
    }
  } else if (result.ok()) {
    auto value = record->task.value(env);
    if (value.ok()) {
      if (napi_status s = napi_resolve_deferred(env, deferred, *value); s != napi_ok) {
        noted.emplace(status_from_napi(s), "Resolve promise failed");
      }
    } else {
      result = Err(std::move(value).error());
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

// Connects the task's signal, progress callback and teardown hook; on
// failure what was connected stays in the record for release_hooks.
template <typename Task>
JsResult<void> connect_hooks(napi_env env, WorkRecord<Task>& record, napi_value signal,
                             napi_value on_progress) {
  if (signal != nullptr) {
    BZDELTA_TRY(record.abort.attach(env, signal, record.token, start_failure));
  }
  auto relay = ProgressRelay::open(env, record.token.get(), on_progress, start_failure);
  if (!relay.ok()) return Err(std::move(relay).error());
  record.relay = *relay;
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

template <RunTask Run>
JsResult<napi_value> FileTask<Run>::value(napi_env env) const {
  napi_value undefined = nullptr;
  BZDELTA_TRY(check(napi_get_undefined(env, &undefined), "Failed to create napi undefined value"));
  return undefined;
}

template JsResult<napi_value> start_task<DiffTask>(napi_env, DiffTask);
template JsResult<napi_value> start_task<PatchTask>(napi_env, PatchTask);
template JsResult<napi_value> start_task<DiffBufferTask>(napi_env, DiffBufferTask);
template JsResult<napi_value> start_task<PatchBufferTask>(napi_env, PatchBufferTask);
template JsResult<napi_value> start_task<VerifyTask>(napi_env, VerifyTask);
template JsResult<napi_value> start_task<VerifyBufferTask>(napi_env, VerifyBufferTask);

namespace {

template <typename Task>
napi_value async_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, info, true, [env](Call call) {
    return start_task(env, Task{std::move(call.paths), call.options});
  });
}

}  // namespace

napi_value diff(napi_env env, napi_callback_info info) { return async_entry<DiffTask>(env, info); }
napi_value patch(napi_env env, napi_callback_info info) {
  return async_entry<PatchTask>(env, info);
}

}  // namespace bzdelta::binding
