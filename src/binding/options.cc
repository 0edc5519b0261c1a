/*
 * Converts a JavaScript options object into CallOptions and builds the error values for options
 * that are refused. read_options first asks is_plain_object, then fetches each option through
 * property, which turns undefined into a null handle so that the typed readers can fall back to a
 * default. The first failure ends the reading and is returned. Wrong types and ranges become
 * errors through node_error, with must_be and received supplying most of the wording, while an
 * exception thrown by a getter is carried on by pending_or.
 */
#include "binding/options.h"

#include <cmath>
#include <string>

#include "binding/convert.h"
#include "binding/js_string.h"

namespace bzdelta::binding {
namespace {

constexpr const char* kOutOfRange = "ERR_OUT_OF_RANGE";

// The largest thread count taken; more is certainly a mistake.
constexpr double kMaxThreads = 1024;
// Number.MAX_SAFE_INTEGER: the largest memory limit taken.
constexpr double kMaxSafeInteger = 9007199254740991.0;

JsResult<napi_value> global_property(napi_env env, const char* name) {
  napi_value global = nullptr;
  BZDELTA_TRY(check(napi_get_global(env, &global), kGetGlobalFailed));
  napi_value value = nullptr;
  BZDELTA_TRY(check(napi_get_named_property(env, global, name, &value),
                    std::string("Failed to read the global ") + name));
  return value;
}

// A pending exception (a throwing getter) as the call's error.
Error pending_or(napi_env env, napi_status status, const std::string& reason) {
  // The exception has to be taken and cleared here: while one is pending, most Node-API calls that
  // could run JavaScript refuse to work. Without a pending exception the failure is described by
  // the status and `reason`.
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) == napi_ok) {
      return Error::from_exception(env, exception);
    }
  }
  return Error(status_from_napi(status), reason);
}

// Ends in "Received " so that the caller can append received(). For "atomic" given as 1 the whole
// reads: The "options.atomic" property must be of type boolean. Received type number (1).
std::string must_be(const char* name, const char* what) {
  return std::string("The \"options.") + name + "\" property must be " + what + ". Received ";
}

// Decides by the prototype alone. `{}` and `Object.create(null)` pass; an array, a class instance
// or a function does not, and neither does an object from another realm, whose Object.prototype is
// a different object. JavaScript null has its own type and stops at the first test.
JsResult<bool> is_plain_object(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  BZDELTA_TRY(check(napi_typeof(env, value, &type), "Failed to read the options' type"));
  if (type != napi_object) return false;
  napi_value prototype = nullptr;
  BZDELTA_TRY(
      check(napi_get_prototype(env, value, &prototype), "Failed to read the options' prototype"));
  napi_valuetype prototype_type = napi_undefined;
  BZDELTA_TRY(
      check(napi_typeof(env, prototype, &prototype_type), "Failed to read the options' type"));
  if (prototype_type == napi_null) return true;
  BZDELTA_ASSIGN_OR_RETURN(auto object, global_property(env, "Object"));
  napi_value object_prototype = nullptr;
  BZDELTA_TRY(check(napi_get_named_property(env, object, "prototype", &object_prototype),
                    "Failed to read Object.prototype"));
  bool same = false;
  BZDELTA_TRY(check(napi_strict_equals(env, prototype, object_prototype, &same),
                    "Failed to compare the options' prototype"));
  return same;
}

// The property `name` of `options`; null when it is undefined.
JsResult<napi_value> property(napi_env env, napi_value options, const char* name) {
  // This lookup follows the prototype chain and may run a getter, so script code can execute and
  // throw here.
  napi_value value = nullptr;
  napi_status status = napi_get_named_property(env, options, name, &value);
  if (status != napi_ok) {
    return Err(pending_or(env, status, std::string("Failed to read options.") + name));
  }
  napi_valuetype type = napi_undefined;
  BZDELTA_TRY(check(napi_typeof(env, value, &type), "Failed to read an option's type"));
  // Only undefined counts as not given. A JavaScript null comes back as a real handle, so `{
  // level: null }` goes on to the type check and is refused there.
  if (type == napi_undefined) return napi_value{nullptr};
  return value;
}

JsResult<bool> read_flag(napi_env env, napi_value options, const char* name, bool fallback) {
  BZDELTA_ASSIGN_OR_RETURN(auto value, property(env, options, name));
  if (value == nullptr) return fallback;
  bool flag = false;
  // Node-API does not coerce here: 0, 1 or "true" fail and are reported as type errors.
  if (napi_get_value_bool(env, value, &flag) != napi_ok) {
    return Err(node_error(env, false, kInvalidArgType,
                          must_be(name, "of type boolean") + received(env, value)));
  }
  return flag;
}

// An integer option from 1 to `max` (whose decimal form is `max_text`);
// 0 when it is not given.
JsResult<std::uint64_t> read_count(napi_env env, napi_value options, const char* name, double max,
                                   const char* max_text) {
  BZDELTA_ASSIGN_OR_RETURN(auto value, property(env, options, name));
  // 0 can stand for "not given" because the range check below refuses a 0 that the caller passes.
  if (value == nullptr) return std::uint64_t{0};
  double number = 0;
  if (napi_get_value_double(env, value, &number) != napi_ok) {
    return Err(node_error(env, false, kInvalidArgType,
                          must_be(name, "of type number") + received(env, value)));
  }
  // The range test is negated as a whole so that NaN, which fails every comparison, is refused
  // too. With max 9, the values 1 and 9 pass; 0, 10, NaN and 2.5 (whose floor is 2) do not.
  if (!(number >= 1 && number <= max) || std::floor(number) != number) {
    napi_value string = nullptr;
    std::string text;
    // The text serves the message only, so a failed conversion is ignored and the range error is
    // still returned.
    if (napi_coerce_to_string(env, value, &string) == napi_ok) (void)read_utf8(env, string, &text);
    return Err(node_error(env, true, kOutOfRange,
                          std::string("The value of \"options.") + name +
                              "\" is out of range. It must be an integer >= 1 && <= " + max_text +
                              ". Received " + text));
  }
  // Exact, since the number is whole by now and no caller passes a max above 2^53 - 1, up to which
  // a double holds each integer.
  return static_cast<std::uint64_t>(number);
}

JsResult<napi_value> read_signal(napi_env env, napi_value options) {
  BZDELTA_ASSIGN_OR_RETURN(auto value, property(env, options, "signal"));
  if (value == nullptr) return value;
  BZDELTA_ASSIGN_OR_RETURN(auto constructor, global_property(env, "AbortSignal"));
  bool is_signal = false;
  napi_valuetype type = napi_undefined;
  // A value that is not an object skips instanceof and leaves is_signal false, which gives the
  // type error below. instanceof can itself throw, for example when the global AbortSignal was
  // replaced by something that is not a constructor; that exception becomes the result.
  if (napi_typeof(env, value, &type) == napi_ok && type == napi_object &&
      napi_instanceof(env, value, constructor, &is_signal) != napi_ok) {
    return Err(pending_or(env, napi_generic_failure, "Failed to check options.signal"));
  }
  if (!is_signal) {
    return Err(node_error(env, false, kInvalidArgType,
                          must_be("signal", "an instance of AbortSignal") + received(env, value)));
  }
  return value;
}

// Checking the type while the options are read makes a wrong callback fail the call itself, before
// any work starts.
JsResult<napi_value> read_function(napi_env env, napi_value options, const char* name) {
  BZDELTA_ASSIGN_OR_RETURN(auto value, property(env, options, name));
  if (value == nullptr) return value;
  napi_valuetype type = napi_undefined;
  BZDELTA_TRY(check(napi_typeof(env, value, &type), "Failed to read an option's type"));
  if (type != napi_function) {
    return Err(node_error(env, false, kInvalidArgType,
                          must_be(name, "of type function") + received(env, value)));
  }
  return value;
}

}  // namespace

Error node_error(napi_env env, bool range, const char* code, const std::string& message) {
  napi_value code_value = nullptr;
  napi_value text = nullptr;
  napi_value error = nullptr;
  // The order matters: the code and message strings must exist before the error that takes them.
  // If any step fails, the message survives in a GenericFailure, without the code and the error
  // class.
  if (napi_create_string_utf8(env, code, NAPI_AUTO_LENGTH, &code_value) != napi_ok ||
      napi_create_string_utf8(env, message.data(), message.size(), &text) != napi_ok ||
      (range ? napi_create_range_error(env, code_value, text, &error)
             : napi_create_type_error(env, code_value, text, &error)) != napi_ok) {
    return Error(Status::GenericFailure, message);
  }
  // The error object is only created, not thrown: it travels as a value until the caller throws it
  // or uses it otherwise.
  return Error::from_exception(env, error);
}

std::string received(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  if (napi_typeof(env, value, &type) != napi_ok) return "an unknown value";
  // Gives an empty text when the conversion fails. Symbols are never passed as the value itself,
  // because converting one to a string throws.
  auto text_of = [&](napi_value v) {
    std::string text;
    napi_value string = nullptr;
    if (napi_coerce_to_string(env, v, &string) != napi_ok ||
        read_utf8(env, string, &text) != napi_ok)
      text.clear();
    return text;
  };
  switch (type) {
    case napi_undefined: return "undefined";
    case napi_null: return "null";
    case napi_boolean: return "type boolean (" + text_of(value) + ")";
    case napi_number: return "type number (" + text_of(value) + ")";
    case napi_bigint: return "type bigint (" + text_of(value) + "n)";
    case napi_symbol: return "type symbol";
    case napi_string: {
      std::string text = text_of(value);
      // A text of size 28 is quoted whole; one of 29 is cut to its first 25 plus three dots, which
      // makes 28 again.
      if (text.size() > 28) text = text.substr(0, 25) + "...";
      return "type string ('" + text + "')";
    }
    case napi_function: {
      napi_value name = nullptr;
      std::string text;
      if (napi_get_named_property(env, value, "name", &name) == napi_ok) text = text_of(name);
      return text.empty() ? "function " : "function " + text;
    }
    // Objects are named by their constructor. One without a prototype has no constructor to ask,
    // so it falls back to "an instance of Object".
    default: {
      napi_value constructor = nullptr;
      napi_value name = nullptr;
      std::string text;
      if (napi_get_named_property(env, value, "constructor", &constructor) == napi_ok &&
          napi_get_named_property(env, constructor, "name", &name) == napi_ok)
        text = text_of(name);
      return text.empty() ? "an instance of Object" : "an instance of " + text;
    }
  }
}

JsResult<CallOptions> read_options(napi_env env, napi_value value, bool async) {
  CallOptions options;
  // Both early returns give the defaults and no error, so a fourth argument that is not a plain
  // object acts as if it were missing.
  if (value == nullptr) return options;
  BZDELTA_ASSIGN_OR_RETURN(auto plain, is_plain_object(env, value));
  if (!plain) return options;
  // In name order, as Node.js's own functions read theirs: the first
  // invalid one is reported.
  BZDELTA_ASSIGN_OR_RETURN(auto atomic, read_flag(env, value, "atomic", false));
  BZDELTA_ASSIGN_OR_RETURN(auto checksum, read_flag(env, value, "checksum", false));
  options.atomic = atomic;
  options.checksum = checksum;
  BZDELTA_ASSIGN_OR_RETURN(auto memory_limit, read_count(env, value, "memoryLimit", kMaxSafeInteger,
                                                         "9007199254740991"));
  options.memory_limit = memory_limit;
  BZDELTA_ASSIGN_OR_RETURN(auto level, read_count(env, value, "level", 9, "9"));
  // read_count gives 0 for a missing level, which becomes the default 1; a given level from 1 to 9
  // is kept.
  options.level = level == 0 ? 1 : static_cast<unsigned>(level);
  // For a synchronous call these two are not even looked up: their getters do not run and a wrong
  // type goes unreported.
  if (async) {
    BZDELTA_ASSIGN_OR_RETURN(auto on_progress, read_function(env, value, "onProgress"));
    BZDELTA_ASSIGN_OR_RETURN(auto signal, read_signal(env, value));
    options.on_progress = on_progress;
    options.signal = signal;
  }
  BZDELTA_ASSIGN_OR_RETURN(auto threads, read_count(env, value, "threads", kMaxThreads, "1024"));
  // A missing count stays 0, which leaves the choice to the engine; the largest accepted value,
  // 1024, fits an unsigned.
  options.threads = static_cast<unsigned>(threads);
  return options;
}

napi_value make_abort_error(napi_env env, napi_value reason) {
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value error = nullptr;
  // napi_create_error makes a plain Error, which inherits the name "Error", so the name is set on
  // the object itself.
  napi_value name = nullptr;
  (void)napi_create_string_utf8(env, "ABORT_ERR", NAPI_AUTO_LENGTH, &code);
  (void)napi_create_string_utf8(env, "The operation was aborted", NAPI_AUTO_LENGTH, &message);
  (void)napi_create_string_utf8(env, "AbortError", NAPI_AUTO_LENGTH, &name);
  (void)napi_create_error(env, code, message, &error);
  (void)napi_set_named_property(env, error, "name", name);
  // Only a null handle leaves the cause out; a reason that is JavaScript's undefined is a real
  // handle and is attached.
  if (reason != nullptr) define_cause(env, error, reason);
  return error;
}

}  // namespace bzdelta::binding
