// The module's entry point and its export table.
#include <node_api.h>

#include <array>
#include <string>
#include <string_view>

#include "binding/entry_points.h"
#include "binding/error.h"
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

void register_exports(napi_env env, napi_value exports) {
  for (const ExportEntry& entry : kExports) {
    auto function = create_function(env, entry);
    if (!function.ok()) {
      throw_error(env, std::move(function).error());
      continue;
    }
    auto stored = check(napi_set_named_property(env, exports, entry.name_cstr, *function),
                        "Failed to register export `" + std::string(entry.name) + "`");
    if (!stored.ok()) throw_error(env, std::move(stored).error());
  }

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
