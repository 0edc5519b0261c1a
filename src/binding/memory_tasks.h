// The in-memory calls and verify: their arguments held for the work, and
// their tasks, which start_task (tasks.h) runs as it runs the file tasks.
//
// diffBuffer / patchBuffer take bytes (a Buffer, any TypedArray, a DataView
// or an ArrayBuffer) and give a Buffer; verify / verifyBuffer apply a patch
// and drop the new bytes, giving what they found. The asynchronous forms
// hold a reference to each byte argument from the call until the task is
// destroyed, so that the bytes stay alive while a worker thread reads them.
#pragma once

#include <bzdelta/bzdelta.h>
#include <node_api.h>

#include "binding/error.h"
#include "binding/operations.h"

namespace bzdelta::binding {

// The bytes of a byte argument and a reference (count 1) to the object that
// owns them. JavaScript thread only, for making and destroying; view() may
// be read on any thread while the object is held.
class HeldBytes {
 public:
  HeldBytes() = default;
  // `value`'s bytes when it is a Buffer, a TypedArray, a DataView or an
  // ArrayBuffer; otherwise a TypeError with code ERR_INVALID_ARG_TYPE that
  // names the argument `name` as Node.js's own functions do.
  static JsResult<HeldBytes> hold(napi_env env, napi_value value, const char* name);

  HeldBytes(HeldBytes&& other) noexcept;
  HeldBytes& operator=(HeldBytes&& other) noexcept;
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  ~HeldBytes();

  ByteView view() const { return view_; }

 private:
  void release() noexcept;

  napi_env env_ = nullptr;
  napi_ref ref_ = nullptr;
  ByteView view_;
};

// diffBuffer(old, new): the patch's bytes, resolved as a Buffer.
struct DiffBufferTask {
  HeldBytes old_data;
  HeldBytes new_data;
  CallOptions options;
  Bytes patch;

  JsResult<void> run(const EngineHooks& hooks, bool* cancelled);
  JsResult<napi_value> value(napi_env env);
};

// patchBuffer(old, patch): the new file's bytes, resolved as a Buffer.
struct PatchBufferTask {
  HeldBytes old_data;
  HeldBytes patch_data;
  CallOptions options;
  Bytes rebuilt;

  JsResult<void> run(const EngineHooks& hooks, bool* cancelled);
  JsResult<napi_value> value(napi_env env);
};

// verify(oldPath, patchPath): resolved as { checked, newSize }.
struct VerifyTask {
  PathString old_path;
  PathString patch_path;
  CallOptions options;
  VerifyReport report;

  JsResult<void> run(const EngineHooks& hooks, bool* cancelled);
  JsResult<napi_value> value(napi_env env) const;
};

// verifyBuffer(old, patch): resolved as { checked, newSize }.
struct VerifyBufferTask {
  HeldBytes old_data;
  HeldBytes patch_data;
  CallOptions options;
  VerifyReport report;

  JsResult<void> run(const EngineHooks& hooks, bool* cancelled);
  JsResult<napi_value> value(napi_env env) const;
};

// The entry callbacks, in the order of the exports (module.cc). The Sync
// forms run on the calling thread and return the value or throw; the others
// return a Promise. Argument errors throw at once, as for the file functions.
napi_value diff_buffer_sync(napi_env env, napi_callback_info info);
napi_value patch_buffer_sync(napi_env env, napi_callback_info info);
napi_value diff_buffer(napi_env env, napi_callback_info info);
napi_value patch_buffer(napi_env env, napi_callback_info info);
napi_value verify_sync(napi_env env, napi_callback_info info);
napi_value verify(napi_env env, napi_callback_info info);
napi_value verify_buffer_sync(napi_env env, napi_callback_info info);
napi_value verify_buffer(napi_env env, napi_callback_info info);

}  // namespace bzdelta::binding
