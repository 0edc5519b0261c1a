/*
 * Links a JavaScript abort signal to a CancelToken. attach() takes strong references to the signal
 * and to a listener function whose data pointer is a heap copy of the shared token; when the event
 * fires, on_abort cancels through that copy. detach() unhooks the listener but keeps the signal,
 * so reason() still answers afterwards. release() gives the signal up and therefore comes last.
 */
#include "binding/abort_listener.h"

namespace bzdelta::binding {
namespace {

napi_value on_abort(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) == napi_ok && data != nullptr) {
    (*static_cast<SharedToken*>(data))->cancel();
  }
  return nullptr;
}

void finalize_listener(napi_env /*env*/, void* data, void* /*hint*/) {
  delete static_cast<SharedToken*>(data);
}

// Calls signal.<method>('abort', listener).
void listen(napi_env env, napi_value signal, napi_value listener, const char* method) {
  napi_value function = nullptr, type = nullptr, ignored = nullptr;
  if (napi_get_named_property(env, signal, method, &function) != napi_ok ||
      napi_create_string_utf8(env, "abort", NAPI_AUTO_LENGTH, &type) != napi_ok) {
    return;
  }
  napi_value argv[2] = {type, listener};
  // A throw from the signal's method leaves an exception pending, and many Node-API calls fail
  // while one is. Clearing it lets the caller go on; the failure itself is not reported.
  if (napi_call_function(env, signal, function, 2, argv, &ignored) != napi_ok) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
      napi_value exception = nullptr;
      (void)napi_get_and_clear_last_exception(env, &exception);
    }
  }
}

napi_value reference_value(napi_env env, napi_ref ref) {
  napi_value value = nullptr;
  if (ref == nullptr || napi_get_reference_value(env, ref, &value) != napi_ok) return nullptr;
  return value;
}

}  // namespace

napi_value abort_reason(napi_env env, napi_value signal) {
  napi_value aborted = nullptr, reason = nullptr;
  bool flag = false;
  if (signal == nullptr || napi_get_named_property(env, signal, "aborted", &aborted) != napi_ok ||
      napi_get_value_bool(env, aborted, &flag) != napi_ok || !flag) {
    return nullptr;
  }
  // A null result already means "not aborted", so a reason that cannot be read becomes
  // JavaScript's undefined, which is a non-null handle.
  if (napi_get_named_property(env, signal, "reason", &reason) != napi_ok) {
    (void)napi_get_undefined(env, &reason);
  }
  return reason;
}

// The aborted flag is not looked at here, and a signal that has already aborted dispatches no
// further event, so an earlier abort shows only through abort_reason() or reason().
JsResult<void> AbortListener::attach(napi_env env, napi_value signal, const SharedToken& token,
                                     std::string (*failure)(const char* step)) {
  BZDELTA_TRY(check(napi_create_reference(env, signal, 1, &signal_),
                    failure("Create signal reference failed")));
  auto* share = new SharedToken(token);
  napi_value listener = nullptr;
  napi_status made =
      napi_create_function(env, "onAbort", NAPI_AUTO_LENGTH, on_abort, share, &listener);
  if (made == napi_ok)
    made = napi_add_finalizer(env, listener, share, finalize_listener, nullptr, nullptr);
  // Until the finalizer is registered, share belongs to this function; from then on it belongs to
  // the listener, so the failure path further down must not delete it.
  if (made != napi_ok) {
    delete share;
    return Err(Error(status_from_napi(made), failure("Create abort listener failed")));
  }
  BZDELTA_TRY(check(napi_create_reference(env, listener, 1, &listener_),
                    failure("Create listener reference failed")));
  listen(env, signal, listener, "addEventListener");
  return {};
}

void AbortListener::detach(napi_env env) {
  // Null when attach() failed before storing the listener or when detach() already ran, so a
  // repeated call does nothing.
  if (listener_ == nullptr) return;
  napi_value signal = reference_value(env, signal_);
  napi_value listener = reference_value(env, listener_);
  if (signal != nullptr && listener != nullptr)
    listen(env, signal, listener, "removeEventListener");
  (void)napi_delete_reference(env, listener_);
  listener_ = nullptr;
}

napi_value AbortListener::reason(napi_env env) const {
  return abort_reason(env, reference_value(env, signal_));
}

void AbortListener::release(napi_env env) {
  if (signal_ != nullptr) (void)napi_delete_reference(env, signal_);
  signal_ = nullptr;
}

}  // namespace bzdelta::binding
