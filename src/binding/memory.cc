/*
 * Takes the byte-array and verify calls from JavaScript arguments to the engine and back. An entry
 * callback has read_task turn the arguments into a task, which is then either run on the spot or
 * handed to start_task. A task's run() touches native data and no napi_env, so it can work on
 * another thread, and it leaves its outcome in the task; value() later turns that into a
 * JavaScript value on the JavaScript thread. The references to byte arguments live inside the
 * task, so the task must outlast the engine's reading of their views.
 */
#include <bzdelta/bzdelta.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "binding/convert.h"
#include "binding/memory_tasks.h"
#include "binding/options.h"
#include "binding/tasks.h"

namespace bzdelta::binding {
namespace {

constexpr const char* kBytesExpected =
    "an instance of Buffer, TypedArray, DataView, or ArrayBuffer";

// The byte size of one element of a TypedArray of `type`.
std::size_t element_size(napi_typedarray_type type) {
  switch (type) {
    case napi_int16_array:
    case napi_uint16_array: return 2;
    case napi_int32_array:
    case napi_uint32_array:
    case napi_float32_array: return 4;
    case napi_float64_array:
    case napi_bigint64_array:
    case napi_biguint64_array: return 8;
    // The one-byte kinds (Int8Array, Uint8Array, Uint8ClampedArray) end up here.
    default: return 1;
  }
}

// The bytes `value` stands for, or nullopt when it is no byte container.
JsResult<std::optional<ByteView>> bytes_of(napi_env env, napi_value value) {
  bool is = false;
  void* data = nullptr;
  std::size_t length = 0;
  // A Buffer is a Uint8Array, so it takes this first branch. For a typed array or a DataView the
  // pointer returned already includes the view's offset into its ArrayBuffer.
  BZDELTA_TRY(check(napi_is_typedarray(env, value, &is), "Failed to read a byte argument"));
  if (is) {
    napi_typedarray_type type = napi_uint8_array;
    BZDELTA_TRY(check(napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr),
                      "Failed to read a byte argument"));
    // Node-API reports a typed array's length in elements, but that of a DataView or ArrayBuffer
    // in bytes. A Float64Array of 3 elements becomes 3 * 8 = 24 bytes.
    length *= element_size(type);
  } else {
    BZDELTA_TRY(check(napi_is_dataview(env, value, &is), "Failed to read a byte argument"));
    if (is) {
      BZDELTA_TRY(check(napi_get_dataview_info(env, value, &length, &data, nullptr, nullptr),
                        "Failed to read a byte argument"));
    } else {
      BZDELTA_TRY(check(napi_is_arraybuffer(env, value, &is), "Failed to read a byte argument"));
      // Not a failure at this level: the empty optional lets hold() word the TypeError with the
      // argument's name.
      if (!is) return std::optional<ByteView>();
      BZDELTA_TRY(check(napi_get_arraybuffer_info(env, value, &data, &length),
                        "Failed to read a byte argument"));
    }
  }
  // The pointer reported for an empty container may be null or meaningless, so it is not passed
  // on.
  if (length == 0) return std::optional<ByteView>(ByteView());
  return std::optional<ByteView>(ByteView(static_cast<const std::uint8_t*>(data), length));
}

// A Buffer that owns `bytes` without a copy; a copy where the runtime
// allows no external buffers.
void free_bytes(napi_env /*env*/, void* /*data*/, void* hint) { delete static_cast<Bytes*>(hint); }

JsResult<napi_value> to_buffer(napi_env env, Bytes bytes) {
  napi_value buffer = nullptr;
  // An empty container may have no storage to lend, so the runtime allocates a zero-length Buffer
  // itself.
  if (bytes.empty()) {
    void* data = nullptr;
    BZDELTA_TRY(check(napi_create_buffer(env, 0, &data, &buffer), "Failed to create a Buffer"));
    return buffer;
  }
  // The container moves to the heap because the Buffer will point into its storage long after this
  // call returns. The finalizer's hint is the container, not the data pointer, so that free_bytes
  // can delete it whole.
  auto owned = std::make_unique<Bytes>(std::move(bytes));
  napi_status status = napi_create_external_buffer(env, owned->size(), owned->data(), free_bytes,
                                                   owned.get(), &buffer);
  // Ownership passes only once the call has succeeded. On the other paths `owned` still frees the
  // bytes on return, including after they have been copied.
  if (status == napi_ok) {
    (void)owned.release();  // the Buffer's finalizer frees it
    return buffer;
  }
  if (status == napi_no_external_buffers_allowed) {
    status = napi_create_buffer_copy(env, owned->size(), owned->data(), nullptr, &buffer);
  }
  BZDELTA_TRY(check(status, "Failed to create a Buffer"));
  return buffer;
}

// { checked, newSize } of a verification.
JsResult<napi_value> to_report(napi_env env, const VerifyReport& report) {
  napi_value object = nullptr, checked = nullptr, new_size = nullptr;
  const char* failure = "Failed to create the verification's result";
  BZDELTA_TRY(check(napi_create_object(env, &object), failure));
  BZDELTA_TRY(check(napi_get_boolean(env, report.checked, &checked), failure));
  // A JavaScript number holds whole sizes exactly up to 2^53.
  BZDELTA_TRY(
      check(napi_create_double(env, static_cast<double>(report.new_size), &new_size), failure));
  BZDELTA_TRY(check(napi_set_named_property(env, object, "checked", checked), failure));
  BZDELTA_TRY(check(napi_set_named_property(env, object, "newSize", new_size), failure));
  return object;
}

// The result as JavaScript sees it.
JsResult<napi_value> to_js(napi_env env, Bytes& bytes) { return to_buffer(env, std::move(bytes)); }
JsResult<napi_value> to_js(napi_env env, const VerifyReport& report) {
  return to_report(env, report);
}

// Reads the inputs as `Task` takes them (paths or bytes) and the options, in
// that order: the first failure is the result.
template <typename Task>
JsResult<Task> read_task(napi_env env, napi_callback_info info, bool async) {
  // On input the capacity of argv, on output the number of arguments the caller passed. Slots
  // without an argument are filled with undefined, so a missing buffer reaches hold() as undefined
  // and is reported as a wrong type.
  std::size_t argc = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  BZDELTA_TRY(check(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                    "Failed to initialize napi function call."));
  Task task;
  // Chosen at compile time, because PathPair and HeldPair have different members and the other
  // branch would not compile for the task.
  if constexpr (std::is_same_v<decltype(task.inputs), PathPair>) {
    BZDELTA_ASSIGN_OR_RETURN(task.inputs.old_path, to_path_string(env, argv[0]));
    BZDELTA_ASSIGN_OR_RETURN(task.inputs.patch_path, to_path_string(env, argv[1]));
  } else {
    const char* second = std::is_same_v<Task, DiffBufferTask> ? "newBuffer" : "patchBuffer";
    BZDELTA_ASSIGN_OR_RETURN(task.inputs.old_data, HeldBytes::hold(env, argv[0], "oldBuffer"));
    // If this one fails, the half-filled task is destroyed on return and releases the hold on the
    // first argument.
    BZDELTA_ASSIGN_OR_RETURN(task.inputs.second, HeldBytes::hold(env, argv[1], second));
  }
  // With two arguments argc is 2 and the options are passed as nullptr; with four it is 4, the
  // third is used and the fourth ignored.
  BZDELTA_ASSIGN_OR_RETURN(task.options, read_options(env, argc >= 3 ? argv[2] : nullptr, async));
  return task;
}

// The frame of the entry callbacks: what `body()` gives (a
// JsResult<napi_value>), its failure thrown as nullptr, and so is memory
// running out.
template <typename Body>
napi_value entry(napi_env env, Body&& body) {
  // Two kinds of failure meet here: an error returned by the body is thrown below, while an
  // allocation failure unwinds to out_of_memory_thrown. Either way the callback returns nullptr
  // with an exception pending.
  return out_of_memory_thrown(env, [&]() -> napi_value {
    JsResult<napi_value> value = body();
    if (!value.ok()) {
      throw_error(env, std::move(value).error());
      return nullptr;
    }
    return *value;
  });
}

}  // namespace

JsResult<HeldBytes> HeldBytes::hold(napi_env env, napi_value value, const char* name) {
  // The view is worked out first, so a value of the wrong type is turned away before a reference
  // is made.
  BZDELTA_ASSIGN_OR_RETURN(auto bytes, bytes_of(env, value));
  if (!bytes) {
    return Err(node_error(env, false, kInvalidArgType,
                          std::string("The \"") + name + "\" argument must be " + kBytesExpected +
                              ". Received " + received(env, value)));
  }
  HeldBytes held;
  // If this fails, ref_ is still null and the destructor of `held` has nothing to delete. On
  // success the strong reference keeps the object from being collected while the view points into
  // it.
  BZDELTA_TRY(
      check(napi_create_reference(env, value, 1, &held.ref_), "Failed to hold a byte argument"));
  held.env_ = env;
  held.view_ = *bytes;
  return held;
}

// The source is left empty, so the reference is deleted once, by its last owner. This is what lets
// a task be moved into start_task.
HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : env_(std::exchange(other.env_, nullptr)),
      ref_(std::exchange(other.ref_, nullptr)),
      view_(std::exchange(other.view_, ByteView())) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  // A self-move would otherwise delete the reference and lose the view.
  if (this != &other) {
    release();
    env_ = std::exchange(other.env_, nullptr);
    ref_ = std::exchange(other.ref_, nullptr);
    view_ = std::exchange(other.view_, ByteView());
  }
  return *this;
}

HeldBytes::~HeldBytes() { release(); }

// Deletes the reference outright, without an unref, since its count is never raised. Clearing the
// fields makes a repeated call harmless. With a reference held it must run on the JavaScript
// thread, and so must the destructor and move assignment that call it.
void HeldBytes::release() noexcept {
  if (ref_ != nullptr) (void)napi_delete_reference(env_, ref_);
  ref_ = nullptr;
  view_ = ByteView();
}

template <typename Inputs, typename Value,
          IoResult<Value> (*Run)(const Inputs&, const CallOptions&, const EngineHooks&)>
JsResult<void> MemoryTask<Inputs, Value, Run>::run(const EngineHooks& hooks, bool* cancelled) {
  auto done = Run(inputs, options, hooks);
  // `cancelled` is passed through to engine_error; the synchronous entries give nullptr for it.
  if (!done.ok()) return Err(engine_error(done.error(), cancelled));
  // Kept in the task because value() runs as a separate step, possibly after a change of thread.
  result = std::move(done).value();
  return {};
}

template <typename Inputs, typename Value,
          IoResult<Value> (*Run)(const Inputs&, const CallOptions&, const EngineHooks&)>
JsResult<napi_value> MemoryTask<Inputs, Value, Run>::value(napi_env env) {
  // The overload of to_js follows from the type of `result`. For Bytes it moves the contents out,
  // so value() can be called usefully once per run.
  return to_js(env, result);
}

IoResult<Bytes> run_diff_buffer(const HeldPair& in, const CallOptions& call,
                                const EngineHooks& hooks) {
  // The order matters: old bytes first, then the new ones. In the two patch-based functions on
  // HeldPair the second view is the patch instead.
  return diff_bytes(in.old_data.view(), in.second.view(), diff_options(call, hooks));
}

IoResult<Bytes> run_patch_buffer(const HeldPair& in, const CallOptions& call,
                                 const EngineHooks& hooks) {
  return patch_bytes(in.old_data.view(), in.second.view(), patch_options(call, hooks));
}

IoResult<VerifyReport> run_verify(const PathPair& in, const CallOptions& call,
                                  const EngineHooks& hooks) {
  // Verifying applies a patch, so it takes the patch options, not a set of its own.
  return verify_files(in.old_path, in.patch_path, patch_options(call, hooks));
}

IoResult<VerifyReport> run_verify_buffer(const HeldPair& in, const CallOptions& call,
                                         const EngineHooks& hooks) {
  return verify_bytes(in.old_data.view(), in.second.view(), patch_options(call, hooks));
}

// The member functions are defined in this source file and the header only declares them, so the
// four tasks are instantiated here for other files to link against. A further task type needs a
// line here too.
template struct MemoryTask<HeldPair, Bytes, run_diff_buffer>;
template struct MemoryTask<HeldPair, Bytes, run_patch_buffer>;
template struct MemoryTask<PathPair, VerifyReport, run_verify>;
template struct MemoryTask<HeldPair, VerifyReport, run_verify_buffer>;

template <typename Task>
napi_value memory_sync_entry(napi_env env, napi_callback_info info) {
  // The whole call happens within this lambda. The task is destroyed when it returns, after
  // value() has built the result, so the byte arguments are held for exactly as long as the engine
  // needs them.
  return entry(env, [&]() -> JsResult<napi_value> {
    BZDELTA_ASSIGN_OR_RETURN(Task task, read_task<Task>(env, info, false));
    BZDELTA_TRY(task.run(EngineHooks{}, nullptr));
    return task.value(env);
  });
}

template <typename Task>
napi_value memory_async_entry(napi_env env, napi_callback_info info) {
  return entry(env, [&]() -> JsResult<napi_value> {
    // Arguments are read before any work starts, so a bad one is thrown to the caller directly and
    // does not become a rejected Promise.
    BZDELTA_ASSIGN_OR_RETURN(Task task, read_task<Task>(env, info, true));
    // Moving the task empties the local one, whose destructor then releases nothing; the
    // references go along with the moved task.
    return start_task(env, std::move(task));
  });
}

// The export table in module.cc uses these eight functions as callbacks but sees just their
// declarations, so each must be instantiated here.
template napi_value memory_sync_entry<DiffBufferTask>(napi_env, napi_callback_info);
template napi_value memory_sync_entry<PatchBufferTask>(napi_env, napi_callback_info);
template napi_value memory_sync_entry<VerifyTask>(napi_env, napi_callback_info);
template napi_value memory_sync_entry<VerifyBufferTask>(napi_env, napi_callback_info);
template napi_value memory_async_entry<DiffBufferTask>(napi_env, napi_callback_info);
template napi_value memory_async_entry<PatchBufferTask>(napi_env, napi_callback_info);
template napi_value memory_async_entry<VerifyTask>(napi_env, napi_callback_info);
template napi_value memory_async_entry<VerifyBufferTask>(napi_env, napi_callback_info);

}  // namespace bzdelta::binding
