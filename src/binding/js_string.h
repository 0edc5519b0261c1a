// Reading the UTF-8 bytes of a JavaScript string.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <string>

namespace bzdelta::binding {

// Reads the UTF-8 form of the primitive string `value` into `out`: first the
// length in bytes, then the bytes into a buffer one byte longer, keeping the
// bytes written (no terminator, an embedded NUL kept, an unpaired surrogate
// as the host writes it). Gives the status of the first call that failed;
// `out` is then left as it was.
inline napi_status read_utf8(napi_env env, napi_value value, std::string* out) {
  std::size_t length = 0;
  napi_status status = napi_get_value_string_utf8(env, value, nullptr, 0, &length);
  if (status != napi_ok) return status;
  std::string bytes(length + 1, '\0');
  std::size_t written = 0;
  status = napi_get_value_string_utf8(env, value, bytes.data(), bytes.size(), &written);
  if (status != napi_ok) return status;
  bytes.resize(written);
  *out = std::move(bytes);
  return napi_ok;
}

}  // namespace bzdelta::binding
