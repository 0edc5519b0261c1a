// The entry callbacks of the four exported functions.
#pragma once

#include <node_api.h>

namespace bzdelta::binding {

// diffSync(old, new, patch) / patchSync(old, new, patch): the operation on the
// calling thread; undefined, or throws.
napi_value diff_sync(napi_env env, napi_callback_info info);
napi_value patch_sync(napi_env env, napi_callback_info info);

// diff(old, new, patch) / patch(old, new, patch): the operation on the worker
// pool; a Promise of undefined. Throws only when an argument does not convert
// or the task cannot be started (tasks.h).
napi_value diff(napi_env env, napi_callback_info info);
napi_value patch(napi_env env, napi_callback_info info);

}  // namespace bzdelta::binding
