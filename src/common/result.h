// The engine's side of <bzdelta/result.h>: the Result and IoError types
// every layer returns, and the BZ_TRY shorthand that forwards an error.
// Errors in this project travel as values; nothing is thrown across a module
// boundary.
#pragma once

#include <bzdelta/result.h>

namespace bzdelta {

// The text of a bare kind, as IoError::display() gives it.
const char* kind_text(IoErrorKind kind);

}  // namespace bzdelta

// Forwards the error of an expression's Result from the current function.
// Used where a ladder of `if (!r) return ...;` would hide the flow.
#define BZ_TRY(expr)                                          \
  do {                                                        \
    auto bz_try_result_ = (expr);                             \
    if (!bz_try_result_.ok())                                 \
      return ::bzdelta::Err(std::move(bz_try_result_).error()); \
  } while (0)
