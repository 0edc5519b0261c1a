// The module's entry point and its export table.
#include <node_api.h>

#include <array>
#include <string>
#include <string_view>

#include "binding/entry_points.h"
#include "binding/error.h"
#include "binding/js_string.h"
#include "binding/memory_tasks.h"
#include "common/platform/platform.h"

namespace bzdelta::binding {
namespace {

struct ExportEntry {
  std::string_view name;    // the property and the function's `name`
  const char* name_cstr;    // the same, NUL-terminated, for the property call
  const char* native_name;  // only for the failure text
  napi_callback callback;
};

// In the order the properties appear on the exports object.
constexpr std::array<ExportEntry, 4> kExports = {{
    {"diffSync", "diffSync", "diff_sync", diff_sync},
    {"patchSync", "patchSync", "patch_sync", patch_sync},
    {"diff", "diff", "diff", diff},
    {"patch", "patch", "patch", patch},
}};

// The in-memory calls and verify, registered instead of the file functions
// and the classes when the loader asks for them (kEntryKey): the module's
// own exports stay the six above, and the package's entry point puts these
// beside them.
constexpr std::array<ExportEntry, 8> kMemoryExports = {{
    {"diffBufferSync", "diffBufferSync", "diff_buffer_sync", memory_sync_entry<DiffBufferTask>},
    {"patchBufferSync", "patchBufferSync", "patch_buffer_sync", memory_sync_entry<PatchBufferTask>},
    {"diffBuffer", "diffBuffer", "diff_buffer", memory_async_entry<DiffBufferTask>},
    {"patchBuffer", "patchBuffer", "patch_buffer", memory_async_entry<PatchBufferTask>},
    {"verifySync", "verifySync", "verify_sync", memory_sync_entry<VerifyTask>},
    {"verify", "verify", "verify", memory_async_entry<VerifyTask>},
    {"verifyBufferSync", "verifyBufferSync", "verify_buffer_sync",
     memory_sync_entry<VerifyBufferTask>},
    {"verifyBuffer", "verifyBuffer", "verify_buffer", memory_async_entry<VerifyBufferTask>},
}};

// A loader that wants the in-memory calls hands in an exports object whose
// own property of this name is the string kMemoryEntry; the property is
// removed and the object filled with kMemoryExports. Any other exports
// object (a fresh one, as require() makes) gets the six.
constexpr const char* kEntryKey = "bzdeltaEntry";
constexpr std::string_view kMemoryEntry = "memory";

// Registered after the functions. They carry the names of the asynchronous
// tasks but cannot be constructed.
constexpr std::array<std::string_view, 2> kClasses = {"DiffTask", "PatchTask"};

constexpr const char* kNoConstructor = "Class contains no `constructor`, can not new it!";

// The creator of an export's function for one environment.
JsResult<napi_value> create_function(napi_env env, const ExportEntry& entry) {
  napi_value function = nullptr;
  napi_status status = napi_create_function(env, entry.name.data(), entry.name.size(),
                                            entry.callback, nullptr, &function);
  if (status != napi_ok) {
    return Err(Error(status_from_napi(status),
                     std::string("Failed to register function `") + entry.native_name + "`"));
  }
  return function;
}

napi_value class_constructor(napi_env env, napi_callback_info /*info*/) {
  (void)napi_throw_error(env, nullptr, kNoConstructor);
  return nullptr;
}

template <std::size_t N>
void register_functions(napi_env env, napi_value exports, const std::array<ExportEntry, N>& list) {
  for (const ExportEntry& entry : list) {
    auto function = create_function(env, entry);
    if (!function.ok()) {
      throw_error(env, std::move(function).error());
      continue;
    }
    auto stored = check(napi_set_named_property(env, exports, entry.name_cstr, *function),
                        "Failed to register export `" + std::string(entry.name) + "`");
    if (!stored.ok()) throw_error(env, std::move(stored).error());
  }
}

// Whether `exports` asks for the in-memory calls; if so, the marker is
// removed.
bool wants_memory_entry(napi_env env, napi_value exports) {
  napi_value key = nullptr, value = nullptr;
  bool has = false, deleted = false;
  std::string text;
  if (napi_create_string_utf8(env, kEntryKey, NAPI_AUTO_LENGTH, &key) != napi_ok ||
      napi_has_own_property(env, exports, key, &has) != napi_ok || !has ||
      napi_get_property(env, exports, key, &value) != napi_ok ||
      read_utf8(env, value, &text) != napi_ok) {
    drop_pending_exception(env);
    return false;
  }
  if (text != kMemoryEntry) return false;
  (void)napi_delete_property(env, exports, key, &deleted);
  return true;
}

void register_exports(napi_env env, napi_value exports) {
  if (wants_memory_entry(env, exports)) {
    register_functions(env, exports, kMemoryExports);
    return;
  }
  register_functions(env, exports, kExports);

  for (std::string_view name : kClasses) {
    std::string failure = "Failed to register class `" + std::string(name) + "`";
    napi_value constructor = nullptr;
    auto defined = check(napi_define_class(env, name.data(), name.size(), class_constructor,
                                           nullptr, 0, nullptr, &constructor),
                         failure);
    if (!defined.ok()) {
      throw_error(env, std::move(defined).error());
      continue;
    }
    std::string name_cstr(name);
    auto stored =
        check(napi_set_named_property(env, exports, name_cstr.c_str(), constructor), failure);
    if (!stored.ok()) throw_error(env, std::move(stored).error());
  }
}

}  // namespace
}  // namespace bzdelta::binding

// Node.js calls this once for each environment (main thread, worker thread)
// that loads the module. Each call makes new function and class objects.
extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  // Node.js unloads the module when the last environment that loaded it
  // ends, typically a Worker, while the engine's threads (its pool, a
  // mapping released in the background after a cancel) live on in its code:
  // the module stays loaded from its first load on. A pin that fails leaves
  // the module working as it would without one, so the load goes on.
  [[maybe_unused]] static const bool pinned = bzdelta::platform::pin_own_image().ok();
  bzdelta::binding::out_of_memory_thrown(env, [&] {
    bzdelta::binding::register_exports(env, exports);
    return exports;
  });
  return exports;
}
