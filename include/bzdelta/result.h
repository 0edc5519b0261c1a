// The outcome of every bzdelta operation: a value or an error, carried as the
// return value. Nothing is thrown across the API.
//
//   bzdelta::IoResult<bzdelta::Bytes> patch = bzdelta::diff_bytes(old, neu);
//   if (!patch) std::puts(patch.error().display().c_str());
//   else use(*patch);
#pragma once

#include <optional>
#include <string>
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

// A value of type T or an error of type E. ok() (and the conversion to bool)
// tells which; value() and error() read the one held, and reading the other
// one is a programming error (std::bad_variant_access, or undefined for
// Result<void, E>::error() on success).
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

// The error of every file and stream operation: a kind plus at most one
// payload, an operating-system error number or a message.
enum class IoErrorKind {
  kOs,        // payload: errno
  kNotFound,  // bare kinds below display as their kind's text
  kInvalidInput,
  kInvalidData,
  kUnexpectedEof,
  kWriteZero,
  kOutOfMemory,
  kInterrupted,
  kCancelled,  // the operation's CancelToken was cancelled
  kOther,
};

class IoError {
 public:
  // An error reported by the operating system; displays as
  // "<strerror text> (os error N)".
  static IoError os(int errno_value);
  // The current thread's errno.
  static IoError last_os();
  // A bare kind; displays as the kind's text ("invalid data", ...).
  static IoError kind_only(IoErrorKind kind);
  // A kind with a message; displays as the message alone.
  static IoError with_message(IoErrorKind kind, std::string message);

  static IoError out_of_memory() { return kind_only(IoErrorKind::kOutOfMemory); }
  static IoError invalid_data() { return kind_only(IoErrorKind::kInvalidData); }
  static IoError unexpected_eof() { return kind_only(IoErrorKind::kUnexpectedEof); }

  IoErrorKind kind() const { return kind_; }
  // The OS error number, or 0 when there is none.
  int os_error() const;
  bool is_interrupted() const;

  // The reason text that reaches users: "No such file or directory (os
  // error 2)", "bzip2: invalid data", "out of memory", ... The same text
  // becomes a JavaScript error's message and the command-line tool's.
  std::string display() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind k, std::variant<std::monostate, int, std::string> p)
      : kind_(k), payload_(std::move(p)) {}

  IoErrorKind kind_;
  std::variant<std::monostate, int, std::string> payload_;
};

template <typename T>
using IoResult = Result<T, IoError>;

// What BZDELTA_TRY and BZDELTA_ASSIGN_OR_RETURN return for a failed result:
// its error, as an Err, which converts to any Result whose error type can be
// made from it. A result type of another kind takes part by an overload of
// its own, found by argument-dependent lookup: a function of that name in
// the type's namespace that takes the failed result (an rvalue) and gives
// what converts to the caller's return type.
template <typename T, typename E>
Err<E> forwarded_error(Result<T, E>&& failed) {
  return Err<E>(std::move(failed).error());
}

}  // namespace bzdelta

// Error forwarding. `expr` gives a result (a bzdelta::Result or a type with
// its own forwarded_error): one that tests false has its error returned from
// the current function, through forwarded_error; otherwise
//   BZDELTA_TRY(expr);  goes on, and
//   BZDELTA_ASSIGN_OR_RETURN(decl, expr);  declares `decl` (e.g. `auto fd`,
// `const std::size_t n`) with the result's value, moved out.
// BZDELTA_ASSIGN_OR_RETURN expands to statements, not one: not as the body
// of an if or a loop without braces, and not twice on one line.
#define BZDELTA_TRY(expr)                                                             \
  do {                                                                                \
    auto bzdelta_try_result_ = (expr);                                                \
    if (!bzdelta_try_result_) return forwarded_error(std::move(bzdelta_try_result_)); \
  } while (0)

#define BZDELTA_ASSIGN_OR_RETURN(decl, expr) \
  BZDELTA_ASSIGN_OR_RETURN_IMPL_(BZDELTA_CONCAT_(bzdelta_assign_result_, __LINE__), decl, expr)
#define BZDELTA_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr) \
  auto tmp = (expr);                                    \
  if (!tmp) return forwarded_error(std::move(tmp));     \
  decl = std::move(tmp).value()
#define BZDELTA_CONCAT_(a, b) BZDELTA_CONCAT_IMPL_(a, b)
#define BZDELTA_CONCAT_IMPL_(a, b) a##b
