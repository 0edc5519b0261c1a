// The operating system, behind one interface: files, memory, processors and
// the process, error texts. posix_*.cc implement it for Linux, macOS and the
// BSDs (Linux-only calls are optional features there, see posix_features.h),
// windows_*.cc for Windows, one file per concern: files, memory, process,
// errors. Besides this folder only the command-line tool's console
// (tools/cli/console_*.cc) includes a system header.
//
// Conventions of every function here:
// - Paths are UTF-8, exactly as received, and hold no NUL byte (callers
//   check; see common/file_io.h). Both '/' and, on Windows, '\\' separate
//   folders (is_separator()).
// - A file is named by an int descriptor: a POSIX file descriptor, or on
//   Windows a C runtime descriptor over the handle the layer opened. 0, 1
//   and 2 are the standard streams. Every descriptor the layer opens is
//   close-on-exec (not inherited by child processes) and, on Windows, shared
//   for reading, writing and deletion.
// - A call interrupted by a signal is repeated inside the layer; no
//   function here fails with EINTR.
// - Failures are IoError values whose os_error() is a C library error
//   number (<cerrno>) on every platform, so that callers compare against
//   ENOENT, EEXIST, EISDIR... and users read the same texts everywhere.
//   No exception leaves the layer.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/path.h"
#include "common/result.h"

namespace bzdelta::platform {

// --- Files ------------------------------------------------------------------

// Closes `fd`; an error is ignored (the descriptor is gone either way).
void close_file(int fd);

// Opens for reading only.
IoResult<int> open_for_reading(const PathString& path);
// Opens write-only, creating (with the bits a new file gets by default:
// 0666 less the umask on POSIX) or truncating.
IoResult<int> open_for_writing(const PathString& path);
// Creates a new file write-only, failing with EEXIST when the name is taken.
// `owner_only`: readable and writable by its owner alone (0600) until its
// permissions are set, else the default bits of a new file.
IoResult<int> create_exclusive(const PathString& path, bool owner_only);
// A second descriptor of the same open file (close-on-exec).
IoResult<int> duplicate(int fd);

// One read of up to `size` bytes at the current position; 0 at end of file.
IoResult<std::size_t> read_some(int fd, std::uint8_t* dst, std::size_t size);
// One read of up to `size` bytes at `offset`, leaving the position alone
// where the system allows (callers never rely on it); 0 at end of file.
IoResult<std::size_t> read_at(int fd, std::uint8_t* dst, std::size_t size, std::uint64_t offset);
// One write of a prefix of `data`; returns how many bytes were taken (0
// only for an empty `data`, or a device that accepts nothing).
IoResult<std::size_t> write_some(int fd, ByteView data);
// One gathered write of the pieces in order, as many bytes of them as one
// call takes (at most kMaxGatheredPieces pieces, the rest ignored); returns
// the count written, which may end inside a piece.
inline constexpr std::size_t kMaxGatheredPieces = 1024;
IoResult<std::size_t> write_gathered(int fd, std::span<const ByteView> pieces);

// Flushes the file's data and metadata to stable storage.
IoResult<void> sync(int fd);
// Closes `fd` and reports a late write error the file system gives at
// close (an interrupted close counts as closed).
IoResult<void> close_checked(int fd);

// The identity of a file object: equal for two names (hard links, a
// symbolic link and its target) or descriptors of the same file. Opaque
// above the layer: compare with ==, nothing else.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t object_high = 0;
  std::uint64_t object_low = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file's permission bits (and, on POSIX, its owner), as taken from one
// file to be given to another by apply_permissions(). Opaque above the
// layer.
struct Permissions {
  std::uint32_t bits = 0;
  std::int64_t owner = -1;
  std::int64_t group = -1;
};

enum class FileKind { kRegular, kDirectory, kOther };

struct FileStatus {
  FileKind kind = FileKind::kOther;
  // Bytes, for a regular file; for another kind what the system reports
  // (0 for a pipe).
  std::uint64_t size = 0;
  FileIdentity identity;
  Permissions permissions;
};

// The status of an open file; nullopt when the system cannot tell.
std::optional<FileStatus> status(int fd);
// The status of the file at `path`, following symbolic links; nullopt when
// there is none or it cannot be told.
std::optional<FileStatus> status(const PathString& path);
// Whether `path` itself is a symbolic link (not followed).
bool is_symbolic_link(const PathString& path);
// The text of the symbolic link at `path` (not followed); nullopt when it
// is no link or cannot be read.
std::optional<PathString> read_link(const PathString& path);
// The absolute path with every symbolic link resolved; nullopt on failure.
std::optional<PathString> resolve_path(const PathString& path);
// Fails with the error of opening `path` for writing (EACCES, EROFS, ...)
// when this process may not write to the existing file at `path`; checked
// with the effective user's rights.
IoResult<void> check_writable(const PathString& path);

// Gives the file open as `fd` the permissions (and, where this process is
// allowed to, the owner) of `from`. A refused change of owner is ignored;
// a refused change of bits fails.
IoResult<void> apply_permissions(int fd, const Permissions& from);

// Empties the file open as `fd` and moves its position to the start.
IoResult<void> truncate_to_empty(int fd);

// Renames `from` over `to`, replacing `to` if it exists.
IoResult<void> rename_over(const PathString& from, const PathString& to);
// Removes the file at `path`; a failure is ignored.
void remove_quietly(const PathString& path);
// Flushes the folder `folder`'s entries (a rename into it) to stable
// storage where the system has such a thing; best effort, never fails.
void sync_folder(const PathString& folder);

// Whether `c` separates folders in a path: '/' everywhere, '\\' on Windows.
bool is_separator(char c);

// --- Memory -----------------------------------------------------------------

// The size of a page of virtual memory.
std::size_t page_size();

// The machine's physical memory in bytes (not what is free of it), or 0
// when the system does not tell.
std::uint64_t physical_memory();

// A fresh zero-filled private anonymous mapping of `bytes` (rounded up to
// whole pages by the system), or nullptr; also nullptr for 0 bytes. With
// `lazy`, address space is taken without committing memory for all of it up
// front where the system allows it (Linux's MAP_NORESERVE); pages still
// commit as they are touched.
void* map_memory(std::size_t bytes, bool lazy = false);
// The same, starting at a multiple of `alignment` (a power of two larger
// than a page) where the system can place it so; elsewhere page-aligned.
// Released with unmap_memory(p, bytes) like any other mapping.
void* map_aligned_memory(std::size_t bytes, std::size_t alignment, bool lazy = false);
// The first `bytes` of the file open as `fd`, mapped read-only (changes
// of this process's own never reach the file), with a hint that it will be
// read mostly front to back; nullptr when the system cannot map it. The
// mapping outlives `fd`; released with unmap_memory(p, bytes).
const void* map_file(int fd, std::size_t bytes);
// Releases a mapping made here, whole: `p` and `bytes` as returned and asked
// (or as left by remap_memory() or trim_memory()). Nothing for nullptr.
void unmap_memory(void* p, std::size_t bytes);
// Gives the pages of [p, p + bytes) (page-aligned) back to the system,
// keeping the mapping, where the system can (Linux's MADV_DONTNEED; they
// read as zeros after); nothing elsewhere. Cheaper for other threads than one long unmap_memory.
void discard_memory(void* p, std::size_t bytes);
// Grows (or shrinks) the mapping at `p` of `old_bytes` to `new_bytes`
// (page multiples), keeping its contents; the mapping may move. Returns the
// new address, or nullptr with the old mapping untouched.
void* remap_memory(void* p, std::size_t old_bytes, std::size_t new_bytes);
// Releases the tail of a mapping: afterwards [p, p + kept_bytes) is the
// mapping, released with unmap_memory(p, kept_bytes). A page multiple. Where
// the system cannot release part of a mapping this keeps it all and returns
// false; the caller then goes on with the whole length.
bool trim_memory(void* p, std::size_t old_bytes, std::size_t kept_bytes);
// Hints that [p, p + bytes) of a mapping is about to be written: its pages
// are faulted in now where the system can (Linux's MADV_POPULATE_WRITE).
void populate_memory(void* p, std::size_t bytes);
// Hints that the range may be backed by huge pages where the system has a
// hint for it (Linux's MADV_HUGEPAGE); otherwise nothing.
void hint_huge_pages(void* p, std::size_t bytes);

// --- Processors and limits --------------------------------------------------

// How many processors this process may run on: its affinity mask (taskset,
// cgroup cpusets) where the system exposes one, else the online count;
// at least 1.
std::size_t usable_processors();
// How many processors the system has online; at least 1.
std::size_t online_processors();
// How many threads of the whole system are runnable right now (the caller
// included), where the system tells (Linux's /proc/loadavg); nullopt
// elsewhere.
std::optional<std::size_t> runnable_threads();

// The address-space limit this process runs under (RLIMIT_AS), how much of
// it is in use, and the stack a new thread reserves.
struct AddressSpace {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
  std::uint64_t thread_stack = 0;
};
// nullopt when there is no limit, or the use cannot be measured. Where the
// system does not count the use for us, it is measured (the room left under
// the limit subtracted from it), which costs some microseconds: call it
// once per decision, not per allocation.
std::optional<AddressSpace> address_space_limit();

// This process's id.
std::uint64_t process_id();
// Keeps the loaded image that holds this code (the module, when the layer
// is linked into one) in the process until it exits, however often it is
// unloaded: threads started from that code may outlive the last user that
// unloads it. On Windows the DLL is pinned (GetModuleHandleExW); elsewhere
// nothing is done (Linux links the module with -z nodelete).
IoResult<void> pin_own_image();

// --- Error texts ------------------------------------------------------------

// The C library's description of error number `errno_value` ("No such file
// or directory"), the same text on every platform for the error numbers
// file operations give; "Unknown error N" style text for others.
std::string error_text(int errno_value);

}  // namespace bzdelta::platform
