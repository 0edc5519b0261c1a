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

// The two inputs of a call: byte arguments, held, or the paths of verify.
struct HeldPair {
  HeldBytes old_data;
  HeldBytes second;  // the new bytes of a diff, the patch's of the others
};
struct PathPair {
  PathString old_path;
  PathString patch_path;
};

// A task of the in-memory calls and verify: the engine's `Run` on its two
// inputs, on a worker thread; the Promise resolves with its result as a
// Buffer (Bytes) or as { checked, newSize } (VerifyReport).
template <typename Inputs, typename Value,
          IoResult<Value> (*Run)(const Inputs&, const CallOptions&, const EngineHooks&)>
struct MemoryTask {
  Inputs inputs;
  CallOptions options;
  Value result;

  JsResult<void> run(const EngineHooks& hooks, bool* cancelled);
  JsResult<napi_value> value(napi_env env);
};

IoResult<Bytes> run_diff_buffer(const HeldPair& in, const CallOptions& call,
                                const EngineHooks& hooks);
IoResult<Bytes> run_patch_buffer(const HeldPair& in, const CallOptions& call,
                                 const EngineHooks& hooks);
IoResult<VerifyReport> run_verify(const PathPair& in, const CallOptions& call,
                                  const EngineHooks& hooks);
IoResult<VerifyReport> run_verify_buffer(const HeldPair& in, const CallOptions& call,
                                         const EngineHooks& hooks);

// diffBuffer(oldBuffer, newBuffer), patchBuffer(oldBuffer, patchBuffer),
// verify(oldPath, patchPath), verifyBuffer(oldBuffer, patchBuffer).
using DiffBufferTask = MemoryTask<HeldPair, Bytes, run_diff_buffer>;
using PatchBufferTask = MemoryTask<HeldPair, Bytes, run_patch_buffer>;
using VerifyTask = MemoryTask<PathPair, VerifyReport, run_verify>;
using VerifyBufferTask = MemoryTask<HeldPair, VerifyReport, run_verify_buffer>;

// The entry callbacks of the exports (module.cc): memory_sync_entry runs
// the task on the calling thread and returns its value or throws;
// memory_async_entry starts it and returns a Promise. Argument errors throw
// at once, as for the file functions. Instantiated for the four tasks.
template <typename Task>
napi_value memory_sync_entry(napi_env env, napi_callback_info info);
template <typename Task>
napi_value memory_async_entry(napi_env env, napi_callback_info info);

}  // namespace bzdelta::binding
