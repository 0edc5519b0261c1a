// The error of every file and stream operation inside the engines: a kind plus
// at most one payload, an operating-system error number or a message.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "common/result.h"

namespace bzdelta {

enum class IoErrorKind {
  kOs,              // payload: errno
  kNotFound,        // bare kinds below display as their kind's text
  kInvalidInput,
  kInvalidData,
  kUnexpectedEof,
  kWriteZero,
  kOutOfMemory,
  kInterrupted,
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

  // The display text that reaches users as the error's reason.
  std::string display() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(IoErrorKind k, std::variant<std::monostate, int, std::string> p)
      : kind_(k), payload_(std::move(p)) {}

  IoErrorKind kind_;
  std::variant<std::monostate, int, std::string> payload_;
};

// The text of a bare kind, as display() gives it.
const char* kind_text(IoErrorKind kind);

template <typename T>
using IoResult = Result<T, IoError>;

}  // namespace bzdelta
