// The platform layer on Windows: error numbers and error texts
// (windows_errors.h).
#include "common/platform/windows_errors.h"

#include <cerrno>
#include <string>

namespace bzdelta::platform {

// The C library error number for a Windows error code of a file, memory or
// handle operation. The table in docs/platforms.md ("Error texts on Windows") lists
// the same mapping.
int windows_error_number(DWORD code) {
  // Many codes share one number, so the mapping can't be reversed. A code may stand in only one
  // group, as a repeated case label doesn't compile; to move a code, take it out of its old group.
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_NO_MORE_FILES: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_LOCK_VIOLATION:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_FAIL_I24:
    case ERROR_DRIVE_LOCKED:
    case ERROR_SEEK_ON_DEVICE:
    case ERROR_NOT_LOCKED:
    case ERROR_LOCK_FAILED:
    // ERROR_ACCESS_DENIED is EACCES here even when the path names a folder. open_error() and
    // rename_over() test for that before they call in, and report EISDIR themselves.
    case ERROR_DELETE_PENDING: return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE: return EBUSY;
    case ERROR_PRIVILEGE_NOT_HELD: return EPERM;
    case ERROR_DIRECTORY: return ENOTDIR;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_FULL: return ENOSPC;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NOT_ENOUGH_QUOTA:
    case ERROR_COMMITMENT_LIMIT: return ENOMEM;
    case ERROR_INVALID_HANDLE:
    case ERROR_INVALID_TARGET_HANDLE:
    case ERROR_DIRECT_ACCESS_HANDLE: return EBADF;
    case ERROR_FILENAME_EXCED_RANGE:
    // ERROR_BUFFER_OVERFLOW is the system's code for a file name that is too long, hence its place
    // here.
    case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    // A broken pipe gets this far from a write. read_some() and read_at() take ERROR_BROKEN_PIPE
    // as the end of the input before any mapping.
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NO_UNICODE_TRANSLATION: return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return ENOSYS;
    // NO_ERROR lands here as well, so the result is never 0 and a failure can't turn into success
    // on the way.
    default: return EIO;
  }
}

// Only the mapped number goes into the IoError; a caller that must tell two codes of one group
// apart has to look at the code first.
IoError windows_error(DWORD code) { return IoError::os(windows_error_number(code)); }
// Call this straight after the failing call, since a later system call on the thread may replace
// the last error. Where cleanup comes in between, as in open_for_writing(), the code is saved
// first and given to windows_error().
IoError last_windows_error() { return windows_error(::GetLastError()); }

// A sharing violation, for example, becomes EBUSY above and reads "Device or resource busy" here.
std::string error_text(int errno_value) {
  // Linux's descriptions (not the Windows C runtime's, whose texts differ:
  // "No such file or directory" is the same, "Permission denied" too, but
  // "Is a directory" and "No space left on device" are not), keyed by this
  // C runtime's error numbers.
  switch (errno_value) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
    // Numbers that windows_error_number() never returns are listed too, because some errors skip
    // it: truncate_to_empty() passes on what _chsize_s() returned.
    case ESRCH: return "No such process";
    case EINTR: return "Interrupted system call";
    case EIO: return "Input/output error";
    case ENXIO: return "No such device or address";
    case E2BIG: return "Argument list too long";
    case ENOEXEC: return "Exec format error";
    case EBADF: return "Bad file descriptor";
    case ECHILD: return "No child processes";
    case EAGAIN: return "Resource temporarily unavailable";
    case ENOMEM: return "Cannot allocate memory";
    case EACCES: return "Permission denied";
    case EFAULT: return "Bad address";
    case EBUSY: return "Device or resource busy";
    case EEXIST: return "File exists";
    case EXDEV: return "Invalid cross-device link";
    case ENODEV: return "No such device";
    case ENOTDIR: return "Not a directory";
    case EISDIR: return "Is a directory";
    case EINVAL: return "Invalid argument";
    case ENFILE: return "Too many open files in system";
    case EMFILE: return "Too many open files";
    case ENOTTY: return "Inappropriate ioctl for device";
    case EFBIG: return "File too large";
    case ENOSPC: return "No space left on device";
    case ESPIPE: return "Illegal seek";
    case EROFS: return "Read-only file system";
    case EMLINK: return "Too many links";
    case EPIPE: return "Broken pipe";
    case EDOM: return "Numerical argument out of domain";
    case ERANGE: return "Numerical result out of range";
    case EDEADLK: return "Resource deadlock avoided";
    // The case labels must stay symbolic: this is 38 in the Windows C runtime, while 38 on Linux
    // is ENOSYS.
    case ENAMETOOLONG: return "File name too long";
    case ENOLCK: return "No locks available";
    case ENOSYS: return "Function not implemented";
    case ENOTEMPTY: return "Directory not empty";
    case EILSEQ: return "Invalid or incomplete multibyte or wide character";
    case ELOOP: return "Too many levels of symbolic links";
    // An unlisted number stays visible in the text: 9999 gives "Unknown error 9999".
    default: return "Unknown error " + std::to_string(errno_value);
  }
}

}  // namespace bzdelta::platform
