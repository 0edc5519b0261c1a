// The engine's side of <bzdelta/result.h>: the Result and IoError types
// every layer returns, and the shorthands that forward an error.
//
// Errors travel as values; nothing is thrown across a module boundary.
//
// Memory that cannot be had: code inside the engine may let std::bad_alloc
// (and std::length_error from a container asked for too much) propagate,
// and does not catch it where it has nothing better to do than report it.
// It becomes the error "out of memory" (IoError::out_of_memory()) in the
// places that own a boundary: the public operations (diff_files,
// patch_files, diff_bytes, patch_bytes), the thread pool's job runners
// (a job must not throw, so each job that allocates catches it and records
// a failure for its waiter), and the Node.js binding's entry points.
// Code that can go on without the memory (a smaller buffer, a serial path
// instead of a parallel one) catches it where it decides so, or asks with
// `new (std::nothrow)`.
#pragma once

#include <bzdelta/result.h>

namespace bzdelta {

// The text of a bare kind, as IoError::display() gives it.
const char* kind_text(IoErrorKind kind);

}  // namespace bzdelta

// Forwards the error of an expression's Result from the current function.
// Used where a ladder of `if (!r) return ...;` would hide the flow.
#define BZ_TRY(expr)                                                                    \
  do {                                                                                  \
    auto bz_try_result_ = (expr);                                                       \
    if (!bz_try_result_.ok()) return ::bzdelta::Err(std::move(bz_try_result_).error()); \
  } while (0)

// Declares `decl` (e.g. `auto fd`) holding the value of an expression's
// Result, or forwards its error from the current function:
//   BZ_ASSIGN_OR_RETURN(auto fd, open_for_reading(path));
#define BZ_ASSIGN_OR_RETURN(decl, expr) \
  BZ_ASSIGN_OR_RETURN_IMPL_(BZ_RESULT_CONCAT_(bz_assign_result_, __LINE__), decl, expr)
#define BZ_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)              \
  auto tmp = (expr);                                            \
  if (!tmp.ok()) return ::bzdelta::Err(std::move(tmp).error()); \
  decl = std::move(tmp).value()
#define BZ_RESULT_CONCAT_(a, b) BZ_RESULT_CONCAT_IMPL_(a, b)
#define BZ_RESULT_CONCAT_IMPL_(a, b) a##b
