// The engine's side of <bzdelta/result.h>: the Result and IoError types
// every layer returns, and the shorthands that forward an error.
//
// Errors travel as values; nothing is thrown across a module boundary.
//
// Memory that cannot be had: code inside the engine lets std::bad_alloc
// (and std::length_error from a container asked for too much) propagate,
// and does not catch it where it has nothing better to do than report it.
// It becomes the error "out of memory" (IoError::out_of_memory()) once for
// each operation, through out_of_memory_as, where the operation enters: the
// public operations (diff_files, patch_files, diff_bytes, patch_bytes) and
// the Node.js binding's entry points. Code that can go on without the
// memory (a smaller buffer, a serial path instead of a parallel one)
// catches it where it decides so, or asks with `new (std::nothrow)`; so
// does code that must not throw: a job on the thread pool (it records a
// failure for its waiter), a callback from C, a destructor.
#pragma once

#include <bzdelta/result.h>

#include <new>
#include <stdexcept>

namespace bzdelta {

// The text of a bare kind, as IoError::display() gives it.
const char* kind_text(IoErrorKind kind);

// The result of `body()`; when memory runs out on the way (std::bad_alloc,
// or std::length_error), that of `on_out_of_memory()`, called once the
// exception is gone.
template <typename Body, typename OnOutOfMemory>
auto out_of_memory_as(Body&& body, OnOutOfMemory&& on_out_of_memory) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return on_out_of_memory();
}

// The result of `body()`, an IoResult, or the error "out of memory".
template <typename Body>
auto out_of_memory_as_error(Body&& body) -> decltype(body()) {
  return out_of_memory_as(body, [] { return Err(IoError::out_of_memory()); });
}

}  // namespace bzdelta
