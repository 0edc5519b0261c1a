// The hook that libbz2 calls on an internal consistency failure when it is
// built without its standard-I/O layer. It is exported so that such a build
// finds it; a definition in the shared library, where there is one, is
// simply shadowed.
#include <cstdio>
#include <cstdlib>

#include "common/platform/platform.h"

extern "C" __attribute__((visibility("default"))) void bz_internal_error(int errcode) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "bz internal error: %d\n", errcode);
  if (n > 0) {
    // One write of the whole line; nothing else is attempted on failure.
    const auto bytes = reinterpret_cast<const std::uint8_t*>(line);
    (void)bzdelta::platform::write_some(2, bzdelta::ByteView(bytes, static_cast<std::size_t>(n)));
  }
  std::abort();
}
