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
    default: return 1;
  }
}

// The bytes `value` stands for, or nullopt when it is no byte container.
JsResult<std::optional<ByteView>> bytes_of(napi_env env, napi_value value) {
  bool is = false;
  void* data = nullptr;
  std::size_t length = 0;
  BZDELTA_TRY(check(napi_is_typedarray(env, value, &is), "Failed to read a byte argument"));
  if (is) {
    napi_typedarray_type type = napi_uint8_array;
    BZDELTA_TRY(check(napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr),
                      "Failed to read a byte argument"));
    length *= element_size(type);
  } else {
    BZDELTA_TRY(check(napi_is_dataview(env, value, &is), "Failed to read a byte argument"));
    if (is) {
      BZDELTA_TRY(check(napi_get_dataview_info(env, value, &length, &data, nullptr, nullptr),
                        "Failed to read a byte argument"));
    } else {
      BZDELTA_TRY(check(napi_is_arraybuffer(env, value, &is), "Failed to read a byte argument"));
      if (!is) return std::optional<ByteView>();
      BZDELTA_TRY(check(napi_get_arraybuffer_info(env, value, &data, &length),
                        "Failed to read a byte argument"));
    }
  }
  if (length == 0) return std::optional<ByteView>(ByteView());
  return std::optional<ByteView>(ByteView(static_cast<const std::uint8_t*>(data), length));
}

// A Buffer that owns `bytes` without a copy; a copy where the runtime
// allows no external buffers.
void free_bytes(napi_env /*env*/, void* /*data*/, void* hint) { delete static_cast<Bytes*>(hint); }

JsResult<napi_value> to_buffer(napi_env env, Bytes bytes) {
  napi_value buffer = nullptr;
  if (bytes.empty()) {
    void* data = nullptr;
    BZDELTA_TRY(check(napi_create_buffer(env, 0, &data, &buffer), "Failed to create a Buffer"));
    return buffer;
  }
  auto owned = std::make_unique<Bytes>(std::move(bytes));
  napi_status status = napi_create_external_buffer(env, owned->size(), owned->data(), free_bytes,
                                                   owned.get(), &buffer);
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
  BZDELTA_TRY(
      check(napi_create_double(env, static_cast<double>(report.new_size), &new_size), failure));
  BZDELTA_TRY(check(napi_set_named_property(env, object, "checked", checked), failure));
  BZDELTA_TRY(check(napi_set_named_property(env, object, "newSize", new_size), failure));
  return object;
}

// An engine result as the task's outcome, its value moved into `*out`.
template <typename T>
JsResult<void> keep(IoResult<T> done, T* out, bool* cancelled) {
  if (!done.ok()) return Err(engine_error(done.error(), cancelled));
  *out = std::move(done).value();
  return {};
}

// Reads the inputs as `Task` takes them (paths or bytes) and the options, in
// that order: the first failure is the result.
template <typename Task>
JsResult<Task> read_task(napi_env env, napi_callback_info info, bool async) {
  std::size_t argc = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  BZDELTA_TRY(check(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                    "Failed to initialize napi function call."));
  Task task;
  if constexpr (std::is_same_v<Task, VerifyTask>) {
    BZDELTA_ASSIGN_OR_RETURN(task.old_path, to_path_string(env, argv[0]));
    BZDELTA_ASSIGN_OR_RETURN(task.patch_path, to_path_string(env, argv[1]));
  } else if constexpr (std::is_same_v<Task, DiffBufferTask>) {
    BZDELTA_ASSIGN_OR_RETURN(task.old_data, HeldBytes::hold(env, argv[0], "oldBuffer"));
    BZDELTA_ASSIGN_OR_RETURN(task.new_data, HeldBytes::hold(env, argv[1], "newBuffer"));
  } else {
    BZDELTA_ASSIGN_OR_RETURN(task.old_data, HeldBytes::hold(env, argv[0], "oldBuffer"));
    BZDELTA_ASSIGN_OR_RETURN(task.patch_data, HeldBytes::hold(env, argv[1], "patchBuffer"));
  }
  BZDELTA_ASSIGN_OR_RETURN(task.options, read_options(env, argc >= 3 ? argv[2] : nullptr, async));
  return task;
}

// The frame of the entry callbacks: what `body()` gives (a
// JsResult<napi_value>), its failure thrown as nullptr, and so is memory
// running out.
template <typename Body>
napi_value entry(napi_env env, Body&& body) {
  return out_of_memory_thrown(env, [&]() -> napi_value {
    JsResult<napi_value> value = body();
    if (!value.ok()) {
      throw_error(env, std::move(value).error());
      return nullptr;
    }
    return *value;
  });
}

template <typename Task>
napi_value sync_entry(napi_env env, napi_callback_info info) {
  return entry(env, [&]() -> JsResult<napi_value> {
    BZDELTA_ASSIGN_OR_RETURN(Task task, read_task<Task>(env, info, false));
    BZDELTA_TRY(task.run(EngineHooks{}, nullptr));
    return task.value(env);
  });
}

template <typename Task>
napi_value async_entry(napi_env env, napi_callback_info info) {
  return entry(env, [&]() -> JsResult<napi_value> {
    BZDELTA_ASSIGN_OR_RETURN(Task task, read_task<Task>(env, info, true));
    return start_task(env, std::move(task));
  });
}

}  // namespace

JsResult<HeldBytes> HeldBytes::hold(napi_env env, napi_value value, const char* name) {
  BZDELTA_ASSIGN_OR_RETURN(auto bytes, bytes_of(env, value));
  if (!bytes) {
    return Err(node_error(env, false, kInvalidArgType,
                          std::string("The \"") + name + "\" argument must be " + kBytesExpected +
                              ". Received " + received(env, value)));
  }
  HeldBytes held;
  BZDELTA_TRY(
      check(napi_create_reference(env, value, 1, &held.ref_), "Failed to hold a byte argument"));
  held.env_ = env;
  held.view_ = *bytes;
  return held;
}

HeldBytes::HeldBytes(HeldBytes&& other) noexcept
    : env_(std::exchange(other.env_, nullptr)),
      ref_(std::exchange(other.ref_, nullptr)),
      view_(std::exchange(other.view_, ByteView())) {}

HeldBytes& HeldBytes::operator=(HeldBytes&& other) noexcept {
  if (this != &other) {
    release();
    env_ = std::exchange(other.env_, nullptr);
    ref_ = std::exchange(other.ref_, nullptr);
    view_ = std::exchange(other.view_, ByteView());
  }
  return *this;
}

HeldBytes::~HeldBytes() { release(); }

void HeldBytes::release() noexcept {
  if (ref_ != nullptr) (void)napi_delete_reference(env_, ref_);
  ref_ = nullptr;
  view_ = ByteView();
}

JsResult<void> DiffBufferTask::run(const EngineHooks& hooks, bool* cancelled) {
  return keep(diff_bytes(old_data.view(), new_data.view(), diff_options(options, hooks)), &patch,
              cancelled);
}

JsResult<napi_value> DiffBufferTask::value(napi_env env) {
  return to_buffer(env, std::move(patch));
}

JsResult<void> PatchBufferTask::run(const EngineHooks& hooks, bool* cancelled) {
  return keep(patch_bytes(old_data.view(), patch_data.view(), patch_options(options, hooks)),
              &rebuilt, cancelled);
}

JsResult<napi_value> PatchBufferTask::value(napi_env env) {
  return to_buffer(env, std::move(rebuilt));
}

JsResult<void> VerifyTask::run(const EngineHooks& hooks, bool* cancelled) {
  return keep(verify_files(old_path, patch_path, patch_options(options, hooks)), &report,
              cancelled);
}

JsResult<napi_value> VerifyTask::value(napi_env env) const { return to_report(env, report); }

JsResult<void> VerifyBufferTask::run(const EngineHooks& hooks, bool* cancelled) {
  return keep(verify_bytes(old_data.view(), patch_data.view(), patch_options(options, hooks)),
              &report, cancelled);
}

JsResult<napi_value> VerifyBufferTask::value(napi_env env) const { return to_report(env, report); }

napi_value diff_buffer_sync(napi_env env, napi_callback_info info) {
  return sync_entry<DiffBufferTask>(env, info);
}
napi_value patch_buffer_sync(napi_env env, napi_callback_info info) {
  return sync_entry<PatchBufferTask>(env, info);
}
napi_value diff_buffer(napi_env env, napi_callback_info info) {
  return async_entry<DiffBufferTask>(env, info);
}
napi_value patch_buffer(napi_env env, napi_callback_info info) {
  return async_entry<PatchBufferTask>(env, info);
}
napi_value verify_sync(napi_env env, napi_callback_info info) {
  return sync_entry<VerifyTask>(env, info);
}
napi_value verify(napi_env env, napi_callback_info info) {
  return async_entry<VerifyTask>(env, info);
}
napi_value verify_buffer_sync(napi_env env, napi_callback_info info) {
  return sync_entry<VerifyBufferTask>(env, info);
}
napi_value verify_buffer(napi_env env, napi_callback_info info) {
  return async_entry<VerifyBufferTask>(env, info);
}

}  // namespace bzdelta::binding
