// DiffTask and PatchTask: the asynchronous form of the two operations, run as
// a Node-API async work item on the Node.js worker pool.
//
// A call converts its arguments on the JavaScript thread, moves the three
// path strings into a task and starts it (start_task); a worker-pool thread
// runs the operation and stores its outcome; the completion, back on the
// JavaScript thread, resolves the call's Promise with undefined or rejects it
// with the converted Error, then frees everything the task held. A started
// task cannot be cancelled.
#pragma once

#include <node_api.h>

#include "binding/error.h"
#include "binding/operations.h"

namespace bzdelta::binding {

using RunTask = JsResult<void> (*)(const Paths&, const CallOptions&, const EngineHooks&, bool*);

// What every task type has: `options` (its napi_values, signal and
// onProgress, read by start_task only, inside the entry callback); run(),
// the work, on a worker-pool thread, touching no JavaScript value; value(),
// back on the JavaScript thread once run() has succeeded, what the Promise
// resolves with. A task is destroyed on the JavaScript thread.
//
// The file tasks: the operation on three paths, resolving with undefined.
template <RunTask Run>
struct FileTask {
  Paths paths;
  CallOptions options;

  JsResult<void> run(const EngineHooks& hooks, bool* cancelled) const {
    return Run(paths, options, hooks, cancelled);
  }
  JsResult<napi_value> value(napi_env env) const;
};

using DiffTask = FileTask<run_diff>;
using PatchTask = FileTask<run_patch>;

// The name that ends every failure reason of start_task: "Get undefined
// failed", "Create promise failed", "Create async work failed" and "Queue
// async work failed", each followed by " in start_task".
inline constexpr const char* kStartTaskName = "start_task";

// Should the host ever complete a work item with a status other than
// napi_ok (it cancels none of ours), the Promise rejects with that status and
// the reason "Async work did not complete".
inline constexpr const char* kNotCompleted = "Async work did not complete";

// Queues `task` and gives the Promise that its completion settles. On failure
// no Promise is given and the task's path strings are released.
template <typename Task>
JsResult<napi_value> start_task(napi_env env, Task task);

}  // namespace bzdelta::binding
