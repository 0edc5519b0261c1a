// Status of a failure at the JavaScript boundary: the Node-API status codes
// by name, plus Unknown for any host status this module does not know. The
// name of a status becomes the `code` of the JavaScript error.
#pragma once

#include <node_api.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace bzdelta::binding {

enum class Status : std::int32_t {
  Ok = 0,
  InvalidArg = 1,
  ObjectExpected = 2,
  StringExpected = 3,
  NameExpected = 4,
  FunctionExpected = 5,
  NumberExpected = 6,
  BooleanExpected = 7,
  ArrayExpected = 8,
  GenericFailure = 9,
  PendingException = 10,
  Cancelled = 11,
  EscapeCalledTwice = 12,
  HandleScopeMismatch = 13,
  CallbackScopeMismatch = 14,
  QueueFull = 15,
  Closing = 16,
  BigintExpected = 17,
  DateExpected = 18,
  ArrayBufferExpected = 19,
  DetachableArraybufferExpected = 20,
  WouldDeadlock = 21,
  NoExternalBuffersAllowed = 22,
  Unknown = 1024,
};

namespace detail {
// Indexed by the status value 0 to 22.
inline constexpr std::array<std::string_view, 23> kStatusNames = {
    "Ok",
    "InvalidArg",
    "ObjectExpected",
    "StringExpected",
    "NameExpected",
    "FunctionExpected",
    "NumberExpected",
    "BooleanExpected",
    "ArrayExpected",
    "GenericFailure",
    "PendingException",
    "Cancelled",
    "EscapeCalledTwice",
    "HandleScopeMismatch",
    "CallbackScopeMismatch",
    "QueueFull",
    "Closing",
    "BigintExpected",
    "DateExpected",
    "ArrayBufferExpected",
    "DetachableArraybufferExpected",
    "WouldDeadlock",
    "NoExternalBuffersAllowed",
};
}  // namespace detail

// A host status as ours: 0 to 22 keep their value, anything else is Unknown.
constexpr Status status_from_napi(napi_status status) {
  auto value = static_cast<std::int32_t>(status);
  if (value >= 0 && value < static_cast<std::int32_t>(detail::kStatusNames.size()))
    return static_cast<Status>(value);
  return Status::Unknown;
}

// The name that becomes the JavaScript `code` ("GenericFailure", ...).
constexpr std::string_view status_name(Status status) {
  auto value = static_cast<std::int32_t>(status);
  if (value >= 0 && value < static_cast<std::int32_t>(detail::kStatusNames.size()))
    return detail::kStatusNames[static_cast<std::size_t>(value)];
  return "Unknown";
}

static_assert(status_name(Status::GenericFailure) == "GenericFailure");
static_assert(status_name(Status::NoExternalBuffersAllowed) == "NoExternalBuffersAllowed");
static_assert(status_from_napi(static_cast<napi_status>(23)) == Status::Unknown);

}  // namespace bzdelta::binding
