// What the four entry points share: reading the three path arguments and
// running the engine's operations with them.
#pragma once

#include <bzdelta/bzdelta.h>
#include <node_api.h>

#include "binding/error.h"

namespace bzdelta::binding {

// The three path strings of a call, in argument order.
struct Paths {
  PathString old_path;
  PathString new_path;
  PathString patch_path;
};

// Reads the first three arguments (missing ones are undefined, later ones are
// ignored, the receiver is not looked at) and converts them in order; the
// first that fails to convert is the result.
JsResult<Paths> read_paths(napi_env env, napi_callback_info info);

// diff_files / patch_files on the paths; an I/O error becomes GenericFailure
// with its display text. They touch no JavaScript value, so they may run on a
// worker thread.
JsResult<void> run_diff(const Paths& paths);
JsResult<void> run_patch(const Paths& paths);

// The reason for memory exhaustion inside an entry callback.
inline constexpr const char* kOutOfMemory = "out of memory";

}  // namespace bzdelta::binding
