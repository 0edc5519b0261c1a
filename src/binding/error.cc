/*
 * Carries failures across the boundary in both directions. A thrown JavaScript value becomes an
 * Error that keeps the value behind a reference, along with its text and a chain of causes; going
 * back, to_js_value uses up the record and returns the kept value or builds a new Error object,
 * and throw_error makes that the pending exception. The reference has one owner at a time: a move
 * or a conversion clears value_ref_ in the record it takes from, so the destructor does not
 * release it twice.
 */
#include "binding/error.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "binding/js_string.h"

namespace bzdelta::binding {
namespace {

// One line on standard error, written without allocating: it runs in
// destructors.
void report_release_failure(const char* what, napi_status status) {
  // The name is a view with its own length, which need not end in NUL, so it is printed with an
  // explicit precision.
  std::string_view name = status_name(status_from_napi(status));
  std::fprintf(stderr, "%s%.*s\n", what, static_cast<int>(name.size()), name.data());
}

// Node-API 8 references only objects, functions and symbols, but a thrown
// value may be any value (a string, a number, undefined). The value is held
// through a small box object of our own, so every kind of value keeps the
// same path. The box's slot is defined, not assigned, so no setter on
// Object.prototype runs.
napi_status hold_value(napi_env env, napi_value value, napi_ref* ref) {
  napi_value box = nullptr;
  napi_status status = napi_create_object(env, &box);
  if (status != napi_ok) return status;
  napi_property_descriptor slot = {"value", nullptr, nullptr,      nullptr,
                                   nullptr, value,   napi_default, nullptr};
  status = napi_define_properties(env, box, 1, &slot);
  if (status != napi_ok) return status;
  // The initial count of 1 makes the reference strong, so the box, and through it the value,
  // outlives the current handle scope.
  return napi_create_reference(env, box, 1, ref);
}

napi_status held_value(napi_env env, napi_ref ref, napi_value* value) {
  napi_value box = nullptr;
  napi_status status = napi_get_reference_value(env, ref, &box);
  if (status != napi_ok) return status;
  return napi_get_named_property(env, box, "value", value);
}

}  // namespace

void drop_pending_exception(napi_env env) {
  bool pending = false;
  // While an exception is pending, many Node-API calls refuse to run, so it has to be cleared
  // before the caller goes on.
  if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
    napi_value ignored = nullptr;
    (void)napi_get_and_clear_last_exception(env, &ignored);
  }
}

void define_cause(napi_env env, napi_value error, napi_value cause) {
  napi_property_descriptor property = {
      "cause",
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      cause,
      static_cast<napi_property_attributes>(napi_writable | napi_configurable),
      nullptr};
  (void)napi_define_properties(env, error, 1, &property);
}

// The source's reference becomes null, which turns its destructor into a no-op. Its environment
// may stay behind, since it is read only together with a reference.
Error::Error(Error&& other) noexcept
    : status_(other.status_),
      reason_(std::move(other.reason_)),
      cause_(std::move(other.cause_)),
      value_ref_(std::exchange(other.value_ref_, nullptr)),
      value_env_(other.value_env_) {}

Error& Error::operator=(Error&& other) noexcept {
  // Without this test a self-move would release the very reference it is meant to keep.
  if (this != &other) {
    // Must come before the fields are overwritten: the old reference has to be released with the
    // old environment.
    release_reference();
    status_ = other.status_;
    reason_ = std::move(other.reason_);
    cause_ = std::move(other.cause_);
    value_ref_ = std::exchange(other.value_ref_, nullptr);
    value_env_ = other.value_env_;
  }
  return *this;
}

Error::~Error() { release_reference(); }

void Error::release_reference() noexcept {
  if (value_ref_ == nullptr) return;
  // Cleared before the calls, so a second release finds nothing to do whatever they return.
  napi_ref ref = std::exchange(value_ref_, nullptr);
  std::uint32_t count = 0;
  napi_status unref = napi_reference_unref(value_env_, ref, &count);
  if (unref != napi_ok) report_release_failure("unref error reference failed: ", unref);
  // The count starts at 1, so one unref normally gives 0 and the delete follows. A failed unref
  // also goes on to the delete.
  if (unref == napi_ok && count > 0) return;
  napi_status deleted = napi_delete_reference(value_env_, ref);
  if (deleted != napi_ok) report_release_failure("delete error reference failed: ", deleted);
}

Error Error::from_exception(napi_env env, napi_value value) {
  return from_exception_at(env, value, 0);
}

// Calls itself once for each link of the cause chain. Throwing the string "x" gives a record with
// reason "x"; its wrapper object has no "cause", which reads as undefined without failing, so a
// second record with reason "undefined" becomes the cause. Undefined does not convert to an
// object, and the chain ends there.
Error Error::from_exception_at(napi_env env, napi_value value, int depth) {
  napi_ref ref = nullptr;
  napi_status status = hold_value(env, value, &ref);
  if (status != napi_ok) return Error(status_from_napi(status), "Create Error reference failed");

  Error error(Status::GenericFailure);
  // From here the record owns the reference, so each later return releases it or passes it on.
  error.value_ref_ = ref;
  error.value_env_ = env;

  // The reason stays empty when the value has no string form.
  napi_value text = nullptr;
  // A Symbol, or an object whose toString throws, fails here. The exception this leaves is
  // dropped, or the lookup of "cause" below would fail because of it.
  if (napi_coerce_to_string(env, value, &text) != napi_ok ||
      read_utf8(env, text, &error.reason_) != napi_ok) {
    error.reason_.clear();
    drop_pending_exception(env);
  }

  // The thrown value is at depth 0, so the deepest record is at depth 64 and gets no cause.
  if (depth < kMaxCauseDepth) {
    napi_value object = nullptr;
    napi_value cause = nullptr;
    if (napi_coerce_to_object(env, value, &object) == napi_ok &&
        napi_get_named_property(env, object, "cause", &cause) == napi_ok) {
      error.set_cause(from_exception_at(env, cause, depth + 1));
    } else {
      drop_pending_exception(env);
    }
  }
  return error;
}

// Needs a held reference. The value is read before the reference goes, and value_ref_ is cleared
// at the end so that the destructor does not release it again.
napi_value Error::take_held_value(napi_env env) {
  constexpr const char* kFault = "Convert cause Error to napi_value should never error";
  napi_value value = nullptr;
  if (held_value(env, value_ref_, &value) != napi_ok) internal_fault(kFault);
  std::uint32_t count = 0;
  if (napi_reference_unref(env, value_ref_, &count) != napi_ok) internal_fault(kFault);
  if (count == 0 && napi_delete_reference(env, value_ref_) != napi_ok) internal_fault(kFault);
  value_ref_ = nullptr;
  return value;
}

napi_value to_js_value(napi_env env, Error error) {
  if (error.value_ref_ != nullptr) {
    // The statuses of these calls do not change the flow: a value that
    // cannot be read is simply not an Error object.
    napi_ref ref = std::exchange(error.value_ref_, nullptr);
    // Stays null if the read fails; napi_is_error then leaves is_error false and a new Error is
    // built below.
    napi_value value = nullptr;
    (void)held_value(env, ref, &value);
    std::uint32_t count = 0;
    if (napi_reference_unref(env, ref, &count) == napi_ok && count == 0) {
      (void)napi_delete_reference(env, ref);
    }
    bool is_error = false;
    (void)napi_is_error(env, value, &is_error);
    // The original object carries its own cause property, so the native chain is simply dropped
    // with the record.
    if (is_error) return value;
  }

  std::string_view name = status_name(error.status_);
  napi_value code = nullptr;
  napi_value message = nullptr;
  napi_value object = nullptr;
  (void)napi_create_string_utf8(env, name.data(), name.size(), &code);
  (void)napi_create_string_utf8(env, error.reason_.data(), error.reason_.size(), &message);
  (void)napi_create_error(env, code, message, &object);

  if (error.cause_) {
    // Moved out so that the cause can be consumed by itself. The recursion goes down through
    // causes that hold no value and stops at the first one that does.
    Error cause = std::move(*error.cause_);
    error.cause_.reset();
    // A held cause is used as it is, Error object or not.
    napi_value cause_value = cause.value_ref_ != nullptr ? cause.take_held_value(env)
                                                         : to_js_value(env, std::move(cause));
    (void)napi_set_named_property(env, object, "cause", cause_value);
  }
  return object;
}

void throw_error(napi_env env, Error error) {
  // This status means the exception is already waiting in the environment, so there is nothing to
  // add.
  if (error.status() == Status::PendingException) return;
  bool pending = false;
  if (napi_is_exception_pending(env, &pending) != napi_ok) {
    internal_fault("Check exception status failed");
  }
  // The earlier exception wins and `error` is dropped. It is taken out first because napi_throw
  // does not work while one is pending.
  if (pending) {
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) {
      internal_fault("Get and clear last exception failed");
    }
    (void)napi_throw(env, exception);
    return;
  }
  (void)napi_throw(env, to_js_value(env, std::move(error)));
}

void internal_fault(const char* message) {
  std::fprintf(stderr, "bzdelta: internal fault: %s\n", message);
  // abort() does not promise to flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace bzdelta::binding
