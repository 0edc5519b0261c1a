/*
 * Reads the arguments of a JavaScript call, runs the engine's diff or patch on them and turns the
 * engine's I/O error into a JavaScript failure. A synchronous entry passes through sync_entry and
 * run_entry to read_call, then to run_diff or run_patch on the calling thread. Those two build the
 * engine's options from the call and the hooks, and give `cancelled` on to engine_error.
 */
#include "binding/operations.h"

#include <bzdelta/bzdelta.h>

#include <new>

#include "binding/convert.h"
#include "binding/entry_points.h"

namespace bzdelta::binding {
namespace {

// Runs one engine operation.
template <typename Operation>
JsResult<void> run(Operation operation, bool* cancelled) {
  auto done = operation();
  if (done.ok()) return {};
  return Err(engine_error(done.error(), cancelled));
}

// The options that both operations take from the call and the hooks.
template <typename Options>
Options engine_options(const CallOptions& call, const EngineHooks& hooks) {
  Options options;
  options.atomic = call.atomic;
  options.threads = call.threads;
  options.memory_limit = call.memory_limit;
  options.cancel = hooks.cancel;
  options.progress = hooks.progress;
  return options;
}

template <JsResult<void> (*Run)(const Paths&, const CallOptions&, const EngineHooks&, bool*)>
napi_value sync_entry(napi_env env, napi_callback_info info) {
  return run_entry(env, info, false, [env](Call call) -> JsResult<napi_value> {
    // Empty hooks mean no cancel token and no progress callback; with the null flag, engine_error
    // skips reporting a cancellation.
    BZDELTA_TRY(Run(call.paths, call.options, EngineHooks{}, nullptr));
    napi_value undefined = nullptr;
    BZDELTA_TRY(
        check(napi_get_undefined(env, &undefined), "Failed to create napi undefined value"));
    return undefined;
  });
}

}  // namespace

JsResult<Call> read_call(napi_env env, napi_callback_info info, bool async) {
  // `argc` goes in as the room in argv and comes back as the number of arguments passed, which may
  // be above 4.
  std::size_t argc = 4;
  napi_value argv[4] = {nullptr, nullptr, nullptr, nullptr};
  BZDELTA_TRY(check(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr),
                    "Failed to initialize napi function call."));
  Call call;
  PathString* slots[3] = {&call.paths.old_path, &call.paths.new_path, &call.paths.patch_path};
  for (int i = 0; i < 3; ++i) {
    auto path = to_path_string(env, argv[i]);
    if (!path.ok()) return Err(std::move(path).error());
    *slots[i] = std::move(*path);
  }
  // With three arguments argc comes back as 3, so null is passed and read_options returns the
  // defaults.
  auto options = read_options(env, argc >= 4 ? argv[3] : nullptr, async);
  if (!options.ok()) return Err(std::move(options).error());
  call.options = *options;
  return call;
}

DiffOptions diff_options(const CallOptions& call, const EngineHooks& hooks) {
  DiffOptions options = engine_options<DiffOptions>(call, hooks);
  options.checksum = call.checksum;
  options.level = call.level;
  return options;
}

// A patch call's checksum and level are still validated by read_options, but they are not handed
// on here.
PatchOptions patch_options(const CallOptions& call, const EngineHooks& hooks) {
  return engine_options<PatchOptions>(call, hooks);
}

Error engine_error(const IoError& error, bool* cancelled) {
  // Reached on failure only: after a success `*cancelled` keeps its old value, so the caller must
  // initialize it.
  if (cancelled != nullptr) *cancelled = error.kind() == IoErrorKind::kCancelled;
  return Error(Status::GenericFailure, error.display());
}

JsResult<void> run_diff(const Paths& paths, const CallOptions& call, const EngineHooks& hooks,
                        bool* cancelled) {
  const DiffOptions options = diff_options(call, hooks);
  return run([&] { return diff_files(paths.old_path, paths.new_path, paths.patch_path, options); },
             cancelled);
}

JsResult<void> run_patch(const Paths& paths, const CallOptions& call, const EngineHooks& hooks,
                         bool* cancelled) {
  const PatchOptions options = patch_options(call, hooks);
  return run([&] { return patch_files(paths.old_path, paths.new_path, paths.patch_path, options); },
             cancelled);
}

napi_value diff_sync(napi_env env, napi_callback_info info) {
  return sync_entry<run_diff>(env, info);
}

napi_value patch_sync(napi_env env, napi_callback_info info) {
  return sync_entry<run_patch>(env, info);
}

}  // namespace bzdelta::binding
