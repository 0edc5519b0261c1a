/*
 * Reads a JavaScript string as UTF-8 and, when that fails, builds an error text showing what was
 * passed. to_path_string tries the read first; on failure describe picks a form by type, through
 * helpers that call to_path_string again to read the text they obtained. If that text is itself
 * not a string, the inner call's complete error replaces the one being built. Describing an object
 * or function can run script, such as a toJSON method or a getter.
 */
#include "binding/convert.h"

#include <string>

#include "binding/js_string.h"

namespace bzdelta::binding {
namespace {

// The failure of a host call made while describing a value, when no fixed
// reason belongs to it.
Error bare(napi_status status) { return Error(status_from_napi(status)); }

// JavaScript's own string conversion of a boolean or a number.
JsResult<std::string> string_form(napi_env env, napi_value value) {
  napi_value text = nullptr;
  napi_status status = napi_coerce_to_string(env, value, &text);
  if (status != napi_ok) return Err(bare(status));
  return to_path_string(env, text);
}

// JSON.stringify(value), looking the global JSON object up afresh.
JsResult<std::string> json_text(napi_env env, napi_value value) {
  napi_value global = nullptr;
  BZDELTA_TRY(check(napi_get_global(env, &global), kGetGlobalFailed));
  napi_value json = nullptr;
  BZDELTA_TRY(check(napi_get_named_property(env, global, "JSON", &json), kGetJsonFailed));
  napi_value stringify = nullptr;
  BZDELTA_TRY(
      check(napi_get_named_property(env, json, "stringify", &stringify), kGetStringifyFailed));
  napi_value undefined = nullptr;
  BZDELTA_TRY(check(napi_get_undefined(env, &undefined), kGetUndefinedFailed));

  napi_value text = nullptr;
  napi_status status = napi_call_function(env, undefined, stringify, 1, &value, &text);
  // JSON.stringify throws for a cyclic object or a BigInt inside one, and script it calls may
  // throw too. The exception is taken off the environment so that it travels as an Error value and
  // does not stay pending for later calls. With nothing pending, only the status is left to
  // report.
  if (status != napi_ok) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) != napi_ok) {
      internal_fault("Check exception status failed");
    }
    if (!pending) return Err(Error(status_from_napi(status), kCallFunctionFailed));
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      internal_fault("Get and clear last exception failed");
    }
    return Err(Error::from_exception(env, exception));
  }
  // A value whose JSON form is undefined fails here, described as Undefined.
  return to_path_string(env, text);
}

JsResult<std::string> function_name(napi_env env, napi_value value) {
  napi_value name = nullptr;
  BZDELTA_TRY(check(napi_get_named_property(env, value, "name", &name), kGetFunctionNameFailed));
  auto text = to_path_string(env, name);
  // An inline arrow function has an empty name. The property can also be redefined: for a class
  // whose static name is 5 the read fails, and the error speaks of Number 5, not of the function.
  if (text.ok() && text->empty()) return std::string("anonymous");
  return text;
}

JsResult<std::string> describe(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_status status = napi_typeof(env, value, &type);
  if (status != napi_ok) return Err(bare(status));

  switch (type) {
    case napi_undefined: return std::string("Undefined");
    case napi_null: return std::string("Null");
    case napi_boolean:
    case napi_number: {
      auto text = string_form(env, value);
      if (!text.ok()) return text;
      return std::string(type == napi_boolean ? "Boolean " : "Number ") + *text + " ";
    }
    // Reached when the value is a string and reading it failed all the same.
    case napi_string: return std::string("String");
    // Fixed text, because converting a symbol to a string implicitly throws in JavaScript.
    case napi_symbol: return std::string("Symbol");
    // Arrays come here too: [1,2] gives Object [1,2].
    case napi_object: {
      auto text = json_text(env, value);
      if (!text.ok()) return text;
      return "Object " + *text;
    }
    case napi_function: {
      auto name = function_name(env, value);
      if (!name.ok()) return name;
      return "function " + *name + "(..) ";
    }
    case napi_external: return std::string("External");
    default: return std::string("Unknown");
  }
}

}  // namespace

JsResult<PathString> to_path_string(napi_env env, napi_value value) {
  PathString path;
  napi_status status = read_utf8(env, value, &path);
  if (status == napi_ok) return path;

  // status keeps the code of the failed read for the final error; describe reports its own
  // failures separately.
  auto description = describe(env, value);
  if (!description.ok()) return Err(std::move(description).error());
  return Err(Error(status_from_napi(status), "Failed to convert JavaScript value `" + *description +
                                                 "` into native type `String`"));
}

}  // namespace bzdelta::binding
