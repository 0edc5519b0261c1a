// The AbortSignal of an asynchronous task: a listener on its 'abort' event
// that cancels the task's token, and the signal's reason once it is aborted.
#pragma once

#include <bzdelta/bzdelta.h>
#include <node_api.h>

#include <memory>
#include <string>

#include "binding/error.h"

namespace bzdelta::binding {

// The token of a task, shared by the task and its abort listener, which may
// outlive it; the listener's finalizer drops its share.
using SharedToken = std::shared_ptr<CancelToken>;

// The signal's reason when it is aborted, else null (also for a null
// signal).
napi_value abort_reason(napi_env env, napi_value signal);

// JavaScript thread only. Holds the signal and its listener while the task
// runs.
class AbortListener {
 public:
  // Holds `signal` and adds a listener to it that cancels `token`. A
  // failure's reason is failure(step); what was held by then stays held,
  // for detach() and release().
  JsResult<void> attach(napi_env env, napi_value signal, const SharedToken& token,
                        std::string (*failure)(const char* step));
  // Removes the listener from the signal, if one was added.
  void detach(napi_env env);
  // The held signal's reason when it is aborted, else null.
  napi_value reason(napi_env env) const;
  // Lets the signal go.
  void release(napi_env env);

 private:
  napi_ref signal_ = nullptr;
  napi_ref listener_ = nullptr;
};

}  // namespace bzdelta::binding
