// The hook that libbz2 calls on an internal consistency failure when it is
// built without its standard-I/O layer. It is exported so that such a build
// finds it; a definition in the shared library, where there is one, is
// simply shadowed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void bz_internal_error(int errcode) {
  char line[64];
  int n = std::snprintf(line, sizeof line, "bz internal error: %d\n", errcode);
  if (n > 0) {
    // One write of the whole line; nothing else is attempted on failure.
    ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<std::size_t>(n));
    (void)ignored;
  }
  std::abort();
}
