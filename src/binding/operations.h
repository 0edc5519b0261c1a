// What the four entry points share: reading the three path arguments and
// running the engine's operations with them.
#pragma once

#include <bzdelta/bzdelta.h>
#include <node_api.h>

#include <new>
#include <utility>

#include "binding/error.h"
#include "binding/options.h"

namespace bzdelta::binding {

// The three path strings of a call, in argument order.
struct Paths {
  PathString old_path;
  PathString new_path;
  PathString patch_path;
};

// The arguments of a call: the three paths and the options.
struct Call {
  Paths paths;
  CallOptions options;
};

// Reads the first three arguments (missing ones are undefined, the receiver
// is not looked at) and converts them in order, the first that fails to
// convert being the result; then the fourth, as options (options.h). Later
// arguments are ignored. `async`: whether signal and onProgress are read.
JsResult<Call> read_call(napi_env env, napi_callback_info info, bool async);

// What an asynchronous task adds to the engine call: its cancellation token
// and progress callback.
struct EngineHooks {
  const CancelToken* cancel = nullptr;
  ProgressCallback progress;
};

// The engine's options for a call: its CallOptions and hooks.
DiffOptions diff_options(const CallOptions& call, const EngineHooks& hooks);
PatchOptions patch_options(const CallOptions& call, const EngineHooks& hooks);

// An engine failure as the call's failure: GenericFailure with its display
// text. `*cancelled` (when given) is told whether it was a cancellation.
Error engine_error(const IoError& error, bool* cancelled);

// diff_files / patch_files on the paths with the options; an I/O error
// becomes GenericFailure with its display text, and `*cancelled` (when
// given) tells whether it was a cancellation. They touch no JavaScript
// value, so they may run on a worker thread.
JsResult<void> run_diff(const Paths& paths, const CallOptions& options, const EngineHooks& hooks,
                        bool* cancelled);
JsResult<void> run_patch(const Paths& paths, const CallOptions& options, const EngineHooks& hooks,
                         bool* cancelled);

// The frame of the four entry callbacks: reads the call (read_call) and
// returns what `body(call)` gives (a JsResult<napi_value>). A failure of
// either is thrown and gives nullptr, and so does memory running out
// (out_of_memory_thrown).
template <typename Body>
napi_value run_entry(napi_env env, napi_callback_info info, bool async, Body&& body) {
  return out_of_memory_thrown(env, [&]() -> napi_value {
    auto call = read_call(env, info, async);
    if (!call.ok()) {
      throw_error(env, std::move(call).error());
      return nullptr;
    }
    JsResult<napi_value> value = body(std::move(*call));
    if (!value.ok()) {
      throw_error(env, std::move(value).error());
      return nullptr;
    }
    return *value;
  });
}

}  // namespace bzdelta::binding
