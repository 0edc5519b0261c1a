// Conversion of JavaScript arguments into path strings.
#pragma once

#include <bzdelta/bzdelta.h>
#include <node_api.h>

#include "binding/error.h"

namespace bzdelta::binding {

// The reasons of the failures met while describing a rejected object; each
// names the step that failed.
inline constexpr const char* kGetGlobalFailed = "Get global object from Env failed";
inline constexpr const char* kGetJsonFailed = "Get JSON property error";
inline constexpr const char* kGetStringifyFailed = "Get stringify property error";
inline constexpr const char* kGetUndefinedFailed = "Get undefined value failed";
inline constexpr const char* kCallFunctionFailed = "Call Function failed";
inline constexpr const char* kGetFunctionNameFailed = "Get function name failed";

// The UTF-8 bytes of `value` when it is a primitive string. Otherwise the
// failure's status (StringExpected) with the reason
//   "Failed to convert JavaScript value `" D "` into native type `String`"
// where D describes the value: "Undefined", "Null", "Boolean true ",
// "Number 5 ", "Symbol", "Object " and the value's JSON text,
// "function Foo(..) " ("anonymous" for an empty name), "External", or
// "Unknown" (bigint and any other kind). When building D fails, that failure
// is the result instead; when JSON.stringify throws, the result is the Error
// made from the thrown value.
JsResult<PathString> to_path_string(napi_env env, napi_value value);

}  // namespace bzdelta::binding
