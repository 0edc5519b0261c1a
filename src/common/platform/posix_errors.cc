// The platform layer on POSIX systems: error texts, the C library's own.
#include <cstring>
#include <string>

#include "common/platform/platform.h"

namespace bzdelta::platform {

namespace {

// strerror_r has two signatures (XSI and GNU); these overloads accept
// either result.
[[maybe_unused]] const char* strerror_result(int rc, const char* buf) {
  return rc == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* strerror_result(const char* s, const char*) { return s; }

}  // namespace

std::string error_text(int errno_value) {
  char buf[256] = {0};
  const char* text = strerror_result(::strerror_r(errno_value, buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return "Unknown error " + std::to_string(errno_value);
  return text;
}

}  // namespace bzdelta::platform
