#include "binding/operations.h"

#include <bzdelta/bzdelta.h>

#include <new>

#include "binding/convert.h"
#include "binding/entry_points.h"

namespace bzdelta::binding {
namespace {

// Runs one engine operation; an I/O error becomes GenericFailure with its
// display text.
template <typename Operation>
JsResult<void> run(Operation operation) {
  try {
    auto done = operation();
    if (done.ok()) return {};
    return Err(Error(Status::GenericFailure, done.error().display()));
  } catch (const std::bad_alloc&) {
    return Err(Error(Status::GenericFailure, kOutOfMemory));
  }
}

template <JsResult<void> (*Run)(const Paths&)>
napi_value sync_entry(napi_env env, napi_callback_info info) {
  try {
    auto paths = read_paths(env, info);
    if (!paths.ok()) {
      throw_error(env, std::move(paths).error());
      return nullptr;
    }
    auto done = Run(*paths);
    if (!done.ok()) {
      throw_error(env, std::move(done).error());
      return nullptr;
    }
    napi_value undefined = nullptr;
    auto got = check(napi_get_undefined(env, &undefined), "Failed to create napi undefined value");
    if (!got.ok()) {
      throw_error(env, std::move(got).error());
      return nullptr;
    }
    return undefined;
  } catch (const std::bad_alloc&) {
    throw_error(env, Error(Status::GenericFailure, kOutOfMemory));
    return nullptr;
  }
}

}  // namespace

JsResult<Paths> read_paths(napi_env env, napi_callback_info info) {
  std::size_t argc = 3;
  napi_value argv[3] = {nullptr, nullptr, nullptr};
  BZ_JS_TRY(check(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                  "Failed to initialize napi function call."));
  Paths paths;
  PathString* slots[3] = {&paths.old_path, &paths.new_path, &paths.patch_path};
  for (int i = 0; i < 3; ++i) {
    auto path = to_path_string(env, argv[i]);
    if (!path.ok()) return Err(std::move(path).error());
    *slots[i] = std::move(*path);
  }
  return paths;
}

JsResult<void> run_diff(const Paths& paths) {
  return run([&] { return diff_files(paths.old_path, paths.new_path, paths.patch_path); });
}

JsResult<void> run_patch(const Paths& paths) {
  return run([&] { return patch_files(paths.old_path, paths.new_path, paths.patch_path); });
}

napi_value diff_sync(napi_env env, napi_callback_info info) {
  return sync_entry<run_diff>(env, info);
}

napi_value patch_sync(napi_env env, napi_callback_info info) {
  return sync_entry<run_patch>(env, info);
}

}  // namespace bzdelta::binding
