// The path string: the UTF-8 bytes of one path argument, exactly as received.
// No terminator is counted, an embedded NUL is kept, nothing is validated;
// opening a path with an embedded NUL fails (see file_io.h). The same alias
// as <bzdelta/bzdelta.h> declares for the API: a redeclaration that named
// another type would not compile.
#pragma once

#include <string>

namespace bzdelta {

using PathString = std::string;

}  // namespace bzdelta
