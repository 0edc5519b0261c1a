#include "binding/tasks.h"

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "binding/entry_points.h"

namespace bzdelta::binding {
namespace {

// One per call: made by start_task, owned by the work item from its creation
// until the completion frees it. The execute step writes only `result`.
template <typename Task>
struct WorkRecord {
  Task task;
  napi_deferred deferred = nullptr;
  std::optional<JsResult<void>> result;
  napi_async_work work = nullptr;
};

std::string start_failure(const char* step) { return std::string(step) + " in " + kStartTaskName; }

// Worker-pool thread: touches no JavaScript value.
template <typename Task>
void execute(napi_env /*env*/, void* data) {
  auto* record = static_cast<WorkRecord<Task>*>(data);
  try {
    record->result.emplace(Task::run(record->task.paths));
  } catch (const std::bad_alloc&) {
    record->result.emplace(Err(Error(Status::GenericFailure, kOutOfMemory)));
  }
}

// JavaScript thread, after execute has returned.
template <typename Task>
void complete(napi_env env, napi_status status, void* data) {
  std::unique_ptr<WorkRecord<Task>> record(static_cast<WorkRecord<Task>*>(data));
  napi_deferred deferred = record->deferred;
  napi_async_work work = record->work;

  JsResult<void> result = Err(Error(status_from_napi(status), kNotCompleted));
  if (status == napi_ok && record->result) result = std::move(*record->result);

  std::optional<Error> noted;
  if (result.ok()) {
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
  if (!result.ok()) {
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
  try {
    auto paths = read_paths(env, info);
    if (!paths.ok()) {
      throw_error(env, std::move(paths).error());
      return nullptr;
    }
    auto promise = start_task(env, Task{std::move(*paths)});
    if (!promise.ok()) {
      throw_error(env, std::move(promise).error());
      return nullptr;
    }
    return *promise;
  } catch (const std::bad_alloc&) {
    throw_error(env, Error(Status::GenericFailure, kOutOfMemory));
    return nullptr;
  }
}

}  // namespace

template <typename Task>
JsResult<napi_value> start_task(napi_env env, Task task) {
  napi_value resource_name = nullptr;
  BZ_JS_TRY(check(napi_get_undefined(env, &resource_name), start_failure("Get undefined failed")));

  napi_deferred deferred = nullptr;
  napi_value promise = nullptr;
  BZ_JS_TRY(
      check(napi_create_promise(env, &deferred, &promise), start_failure("Create promise failed")));
  // Past this point a failure leaves the Promise unsettled; it is never
  // handed out, so nothing waits on it.

  auto record = std::make_unique<WorkRecord<Task>>();
  record->task = std::move(task);
  record->deferred = deferred;
  BZ_JS_TRY(check(napi_create_async_work(env, promise, resource_name, execute<Task>, complete<Task>,
                                         record.get(), &record->work),
                  start_failure("Create async work failed")));

  napi_status queued = napi_queue_async_work(env, record->work);
  if (queued != napi_ok) {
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
