// The Windows platform layer's error numbers (windows_*.cc): every Windows
// error code of a file, memory or handle operation becomes a C library
// error number, and every error number reads as the C library of Linux
// describes it (error_text() in windows_errors.cc), so that a failure reads
// the same on every platform.
#pragma once

#include <windows.h>

#include "common/platform/platform.h"

namespace bzdelta::platform {

// The C library error number for a Windows error code.
int windows_error_number(DWORD code);
// The same as an IoError.
IoError windows_error(DWORD code);
// The same for the calling thread's last error (GetLastError()).
IoError last_windows_error();

}  // namespace bzdelta::platform
