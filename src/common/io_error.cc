/*
 * Builds I/O errors and turns them into text. The payload decides what is shown: an error number
 * gives the system's text plus the number, a message stands alone, and an empty payload falls back
 * to the kind's text. The kind is stored separately, so interruption can be tested without looking
 * at the payload.
 */
#include <cerrno>
#include <string>

#include "common/platform/platform.h"
#include "common/result.h"

namespace bzdelta {

IoError IoError::os(int errno_value) {
  // EINTR gets its own kind but keeps its number, so os_error() and display() still report it.
  if (errno_value == EINTR) return IoError(IoErrorKind::kInterrupted, errno_value);
  return IoError(IoErrorKind::kOs, errno_value);
}

// Call this before anything else that may overwrite errno.
IoError IoError::last_os() { return os(errno); }

IoError IoError::kind_only(IoErrorKind kind) { return IoError(kind, std::monostate{}); }

IoError IoError::with_message(IoErrorKind kind, std::string message) {
  return IoError(kind, std::move(message));
}

int IoError::os_error() const {
  const int* n = std::get_if<int>(&payload_);
  // Message and bare-kind errors give 0, so comparing with a code such as EEXIST is simply false
  // for them.
  return n ? *n : 0;
}

bool IoError::is_interrupted() const { return kind_ == IoErrorKind::kInterrupted; }

const char* kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::kOs: return "other error";
    case IoErrorKind::kNotFound: return "entity not found";
    case IoErrorKind::kInvalidInput: return "invalid input parameter";
    case IoErrorKind::kInvalidData: return "invalid data";
    case IoErrorKind::kUnexpectedEof: return "unexpected end of file";
    case IoErrorKind::kWriteZero: return "write zero";
    case IoErrorKind::kOutOfMemory: return "out of memory";
    case IoErrorKind::kInterrupted: return "operation interrupted";
    case IoErrorKind::kCancelled: return "The operation was aborted";
    case IoErrorKind::kOther: return "other error";
  }
  return "other error";
}

std::string IoError::display() const {
  if (const int* n = std::get_if<int>(&payload_)) {
    return platform::error_text(*n) + " (os error " + std::to_string(*n) + ")";
  }
  if (const std::string* m = std::get_if<std::string>(&payload_)) return *m;
  return kind_text(kind_);
}

}  // namespace bzdelta
