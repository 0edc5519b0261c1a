// The native error record that every failure of the module travels as until
// it reaches JavaScript, and the operations that carry it across: conversion
// into a JavaScript value, the throw procedure, and making an error from a
// thrown JavaScript value.
//
// Every function here that takes a napi_env runs on that environment's
// JavaScript thread. An Error that holds no JavaScript value may be made on a
// worker thread and moved to the JavaScript thread.
#pragma once

#include <bzdelta/result.h>
#include <node_api.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "binding/status.h"

namespace bzdelta::binding {

// A failure: a status, a reason (UTF-8, possibly empty), an optional cause,
// and, only for an error made from a thrown JavaScript value, a reference
// (count 1) to that value. Move-only; it owns its cause chain and its
// reference, and an Error dropped without being converted releases the
// reference (see ~Error).
class Error {
 public:
  Error(Status status, std::string reason) : status_(status), reason_(std::move(reason)) {}
  explicit Error(Status status) : status_(status) {}

  // An error standing for the thrown JavaScript value `value`: status
  // GenericFailure, the value's string form as reason, a cause made the same
  // way from the value's "cause" property. The chain of causes is followed
  // for at most kMaxCauseDepth links; the error at that depth has no cause,
  // so a chain that loops back on itself ends. When no reference to the value
  // can be had (the value is held through a box object, so any value can be
  // held), the result is the failing status with the reason
  // "Create Error reference failed" and holds nothing.
  static Error from_exception(napi_env env, napi_value value);
  static constexpr int kMaxCauseDepth = 64;

  Error(Error&& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  // Releases a held reference: unref, then delete unless the count stayed
  // above zero; a failing call writes one line to standard error. Causes are
  // released the same way.
  ~Error();

  Status status() const { return status_; }
  const std::string& reason() const { return reason_; }
  const Error* cause() const { return cause_.get(); }
  bool holds_value() const { return value_ref_ != nullptr; }

  void set_cause(Error cause) { cause_ = std::make_unique<Error>(std::move(cause)); }

 private:
  friend napi_value to_js_value(napi_env env, Error error);

  static Error from_exception_at(napi_env env, napi_value value, int depth);
  // Reads the held value out of the reference and gives the reference up.
  // Every call must succeed, or the process ends.
  napi_value take_held_value(napi_env env);
  void release_reference() noexcept;

  Status status_;
  std::string reason_;
  std::unique_ptr<Error> cause_;
  napi_ref value_ref_ = nullptr;
  napi_env value_env_ = nullptr;
};

template <typename T>
using JsResult = Result<T, Error>;

// The reason of the error for memory that cannot be had.
inline constexpr const char* kOutOfMemory = "out of memory";

// Success for napi_ok; otherwise an Error with the call's status and `reason`.
inline JsResult<void> check(napi_status status, std::string_view reason) {
  if (status == napi_ok) return {};
  return Err(Error(status_from_napi(status), std::string(reason)));
}

// Consumes `error` and gives the JavaScript value for it: the held value
// itself when it is an Error object; otherwise a new Error object whose
// `code` is the status name and `message` the reason, with an own `cause`
// exactly when the native error has one.
napi_value to_js_value(napi_env env, Error error);

// Consumes `error` and leaves an exception pending: nothing of its own for
// PendingException; an exception that is already pending is thrown again in
// its place; otherwise the result of to_js_value.
void throw_error(napi_env env, Error error);

// Drops the exception a call left pending, if any: for a value that stands
// for another (reading a thrown value's string form or its "cause" may
// throw itself: a throwing toString or getter, undefined as an object).
void drop_pending_exception(napi_env env);

// Gives `error` an own `cause` as `new Error(message, { cause })` does:
// writable, configurable, not enumerable.
void define_cause(napi_env env, napi_value error, napi_value cause);

// The native side of a call from JavaScript: the value of `body()`; when
// memory runs out on the way (std::bad_alloc, or std::length_error from a
// container asked for too much), nullptr, with the error GenericFailure
// "out of memory" pending. Each entry point translates memory that cannot
// be had here, once.
template <typename Body>
napi_value out_of_memory_thrown(napi_env env, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  throw_error(env, Error(Status::GenericFailure, kOutOfMemory));
  return nullptr;
}

// Writes `message` to standard error and ends the process. For host failures
// the module cannot recover from.
[[noreturn]] void internal_fault(const char* message);

}  // namespace bzdelta::binding
