// A value or an error, carried as a return value. Errors in this project
// travel as values; nothing is thrown across a module boundary.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace bzdelta {

// Wraps an error value so that `return Err(e);` reads clearly and converts to
// any Result with a compatible error type.
template <typename E>
struct Err {
  E error;
  explicit Err(E e) : error(std::move(e)) {}
};

template <typename T, typename E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <typename F>
  Result(Err<F> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& value() const& { return std::get<0>(v_); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }

  E& error() & { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  const E& error() const& { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

// Success carries nothing.
template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <typename F>
  Result(Err<F> e) : err_(std::in_place, std::move(e.error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }

  E& error() & { return *err_; }
  E&& error() && { return std::move(*err_); }
  const E& error() const& { return *err_; }

 private:
  std::optional<E> err_;
};

}  // namespace bzdelta

// Forwards the error of an expression's Result from the current function.
// Used where a ladder of `if (!r) return ...;` would hide the flow.
#define BZ_TRY(expr)                                          \
  do {                                                        \
    auto bz_try_result_ = (expr);                             \
    if (!bz_try_result_.ok())                                 \
      return ::bzdelta::Err(std::move(bz_try_result_).error()); \
  } while (0)
