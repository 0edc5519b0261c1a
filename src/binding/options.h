// The optional fourth argument of the four functions: an options object.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <string>

#include "binding/error.h"

namespace bzdelta::binding {

// What a call's options object asks for. Only a plain object (its prototype
// Object.prototype or null) is read; any other fourth argument, and the
// properties not named here, are ignored.
struct CallOptions {
  bool checksum = false;           // diff: append the checksum trailer
  bool atomic = false;             // write the output through a temporary file
  unsigned threads = 0;            // engine threads; 0: the engine decides
  std::uint64_t memory_limit = 0;  // a memory budget in bytes; 0: none
  unsigned level = 1;              // diff: DiffOptions::level
  // The asynchronous functions only; null when not given. Valid during the
  // entry callback.
  napi_value signal = nullptr;       // an AbortSignal
  napi_value on_progress = nullptr;  // a function
};

// Reads `value` (null when the argument is missing). An option of the wrong
// type gives a TypeError with code ERR_INVALID_ARG_TYPE, a thread count
// a memory limit that is not a positive integer (a safe one), or a level
// out of its range a RangeError with code ERR_OUT_OF_RANGE, in Node.js's
// words. `async`: whether signal and onProgress are read.
JsResult<CallOptions> read_options(napi_env env, napi_value value, bool async);

// A TypeError (a RangeError when `range`) with `code` and `message`, as
// Node.js's own argument checks make them, carried as a thrown value.
inline constexpr const char* kInvalidArgType = "ERR_INVALID_ARG_TYPE";
Error node_error(napi_env env, bool range, const char* code, const std::string& message);

// Node.js's description of a received value in those messages: "type
// string ('abc')", "type number (1.5)", "an instance of Array", "null",
// "undefined".
std::string received(napi_env env, napi_value value);

// Node.js's AbortError for an aborted call: name "AbortError", code
// "ABORT_ERR", message "The operation was aborted", `cause` the signal's
// reason.
napi_value make_abort_error(napi_env env, napi_value reason);

}  // namespace bzdelta::binding
