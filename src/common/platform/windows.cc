// The platform layer on Windows (x64, built with MinGW-w64).
//
// - Paths arrive as UTF-8 and go to the wide-character API. A path too long
//   for the classic limit (MAX_PATH, 260 characters) is made absolute and
//   given the "\\?\" prefix (or "\\?\UNC\" for a share), which lifts the
//   limit whatever the system's long-path setting.
// - A descriptor is a C runtime descriptor over a handle opened here
//   (_open_osfhandle), so that 0, 1 and 2 are the standard streams as on
//   POSIX. Handles are opened without inheritance and shared for reading,
//   writing and deletion, so that another process (or this one) may still
//   read, replace or remove a file the engine holds open.
// - Windows error codes of file operations become C library error numbers
//   (windows_error_number below), and every error number reads as the C
//   library of Linux describes it (error_text), so that a failure reads the
//   same on every platform.
#include <windows.h>
// After <windows.h>, whose types they use.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/platform.h"

namespace bzdelta::platform {

namespace {

// --- Error numbers -----------------------------------------------------------

// The C library error number for a Windows error code of a file, memory or
// handle operation. The table in docs/platforms.md ("Error texts on Windows") lists
// the same mapping.
int windows_error_number(DWORD code) {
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
    case ERROR_BUFFER_OVERFLOW: return ENAMETOOLONG;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_FILE_TOO_LARGE: return EFBIG;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_FUNCTION:
    case ERROR_NO_UNICODE_TRANSLATION: return EINVAL;
    case ERROR_CANT_RESOLVE_FILENAME: return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED: return ENOSYS;
    default: return EIO;
  }
}

IoError windows_error(DWORD code) { return IoError::os(windows_error_number(code)); }
IoError last_windows_error() { return windows_error(::GetLastError()); }

// --- Paths -------------------------------------------------------------------

// MAX_PATH less room for the 8.3 name a folder may need: past this a path
// gets the long-path prefix.
constexpr std::size_t kLongPath = MAX_PATH - 12;

bool to_wide(std::string_view utf8, std::wstring& out) {
  out.clear();
  if (utf8.empty()) return true;
  if (utf8.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  return ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                               static_cast<int>(utf8.size()), out.data(), n) == n;
}

bool to_utf8(std::wstring_view wide, std::string& out) {
  out.clear();
  if (wide.empty()) return true;
  if (wide.size() > static_cast<std::size_t>(INT_MAX)) return false;
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  out.resize(static_cast<std::size_t>(n));
  return ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                               n, nullptr, nullptr) == n;
}

bool starts_with(std::wstring_view s, std::wstring_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The wide path the system calls get for a UTF-8 path: converted, and past
// the classic length limit made absolute with the long-path prefix. Fails
// with EINVAL for bytes that are not UTF-8, ENOMEM when memory runs out.
IoResult<std::wstring> system_path(const PathString& path) {
  try {
    std::wstring wide;
    if (!to_wide(path, wide)) return Err(IoError::os(EINVAL));
    if (wide.size() < kLongPath || starts_with(wide, L"\\\\?\\")) return wide;
    // GetFullPathNameW resolves "." and "..", the current folder and
    // drive, and turns '/' into '\', none of which the prefixed form does.
    DWORD need = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (need == 0) return Err(last_windows_error());
    std::wstring full(need, L'\0');
    DWORD got = ::GetFullPathNameW(wide.c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return Err(last_windows_error());
    full.resize(got);
    if (starts_with(full, L"\\\\?\\") || starts_with(full, L"\\\\.\\")) return full;
    if (starts_with(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
  } catch (const std::bad_alloc&) {
    return Err(IoError::out_of_memory());
  } catch (const std::length_error&) {
    return Err(IoError::out_of_memory());
  }
}

DWORD attributes_of(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()); }

bool is_directory(const std::wstring& path) {
  const DWORD a = attributes_of(path);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// --- Handles and descriptors ---------------------------------------------------

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE handle_of(int fd) {
  const intptr_t h = ::_get_osfhandle(fd);
  return reinterpret_cast<HANDLE>(h);
}

// A descriptor over `h`, which it then owns; on failure `h` is closed.
IoResult<int> descriptor_of(HANDLE h, int flags) {
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) {
    ::CloseHandle(h);
    return Err(IoError::os(EMFILE));
  }
  return fd;
}

// CreateFileW's failure as an error number. A folder where a file was
// expected is refused with "access denied"; it is EISDIR, as on POSIX.
IoError open_error(DWORD code, const std::wstring& path) {
  if (code == ERROR_ACCESS_DENIED && is_directory(path)) return IoError::os(EISDIR);
  return windows_error(code);
}

IoResult<HANDLE> create_file(const PathString& path, DWORD access, DWORD disposition,
                             DWORD flags = FILE_ATTRIBUTE_NORMAL) {
  BZ_ASSIGN_OR_RETURN(auto wide, system_path(path));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};  // not inherited
  HANDLE h = ::CreateFileW(wide.c_str(), access, kShareAll, &sa, disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err(open_error(::GetLastError(), wide));
  return h;
}

// A handle for reading a file's attributes only, following links; it may
// name a folder too.
HANDLE open_for_query(const std::wstring& wide) {
  return ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE h) : h_(h) {}
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() {
    if (valid()) ::CloseHandle(h_);
  }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

// One read or write is at most this many bytes (a DWORD count).
constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

std::optional<FileStatus> status_of(HANDLE h) {
  FileStatus st;
  const DWORD type = ::GetFileType(h);
  if (type != FILE_TYPE_DISK) {
    if (type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR) return std::nullopt;
    st.kind = FileKind::kOther;
    return st;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  st.kind = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? FileKind::kDirectory
                                                               : FileKind::kRegular;
  st.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  st.identity.volume = info.dwVolumeSerialNumber;
  st.identity.object_high = info.nFileIndexHigh;
  st.identity.object_low = info.nFileIndexLow;
  // The attributes that travel with a file's contents when it is replaced.
  st.permissions.bits = info.dwFileAttributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
  return st;
}

}  // namespace

// --- Files ---------------------------------------------------------------------

void close_file(int fd) {
  if (fd >= 0) ::_close(fd);
}

IoResult<int> open_for_reading(const PathString& path) {
  BZ_ASSIGN_OR_RETURN(auto h, create_file(path, GENERIC_READ, OPEN_EXISTING));
  return descriptor_of(h, _O_RDONLY);
}

IoResult<int> open_for_writing(const PathString& path) {
  // Opened, then cut to nothing: the file keeps its identity and
  // attributes, as O_TRUNC keeps them, and a device (NUL, CON) is opened
  // as it is.
  BZ_ASSIGN_OR_RETURN(auto h, create_file(path, GENERIC_WRITE, OPEN_ALWAYS));
  if (::GetFileType(h) == FILE_TYPE_DISK && !::SetEndOfFile(h)) {
    const DWORD code = ::GetLastError();
    ::CloseHandle(h);
    return Err(windows_error(code));
  }
  return descriptor_of(h, _O_WRONLY);
}

IoResult<int> create_exclusive(const PathString& path, bool /*owner_only*/) {
  // A new file gets the folder's inherited access list either way: Windows
  // has no mode bits to narrow while the file is being written.
  BZ_ASSIGN_OR_RETURN(auto h, create_file(path, GENERIC_WRITE, CREATE_NEW));
  return descriptor_of(h, _O_WRONLY);
}

IoResult<int> duplicate(int fd) {
  HANDLE copy = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (!::DuplicateHandle(process, handle_of(fd), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return Err(last_windows_error());
  return descriptor_of(copy, 0);
}

IoResult<std::size_t> read_some(int fd, std::uint8_t* dst, std::size_t size) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min(size, kMaxTransfer));
  if (!::ReadFile(handle_of(fd), dst, want, &got, nullptr)) {
    const DWORD code = ::GetLastError();
    // The writing end of a pipe closed: the end of the input.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return Err(windows_error(code));
  }
  return static_cast<std::size_t>(got);
}

IoResult<std::size_t> read_at(int fd, std::uint8_t* dst, std::size_t size, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min(size, kMaxTransfer));
  // On a synchronous handle a read at an offset also moves the file's
  // position; it is put back, as pread() leaves it, since a reader that
  // gives up on positioned reads goes on with plain ones from where they
  // started.
  const HANDLE h = handle_of(fd);
  LARGE_INTEGER here{};
  const bool kept = ::SetFilePointerEx(h, LARGE_INTEGER{}, &here, FILE_CURRENT) != 0;
  const bool read = ::ReadFile(h, dst, want, &got, &at) != 0;
  const DWORD code = read ? NO_ERROR : ::GetLastError();
  if (kept) ::SetFilePointerEx(h, here, nullptr, FILE_BEGIN);
  if (!read) {
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Err(windows_error(code));
  }
  return static_cast<std::size_t>(got);
}

IoResult<std::size_t> write_some(int fd, ByteView data) {
  if (data.empty()) return std::size_t{0};
  DWORD put = 0;
  const DWORD want = static_cast<DWORD>(std::min(data.size(), kMaxTransfer));
  if (!::WriteFile(handle_of(fd), data.data(), want, &put, nullptr))
    return Err(last_windows_error());
  return static_cast<std::size_t>(put);
}

IoResult<std::size_t> write_gathered(int fd, std::span<const ByteView> pieces) {
  // Windows has no gathered write for ordinary buffered handles, so the
  // pieces go out one call each, except that runs of small ones are packed
  // into one buffer first. A failure after some bytes were taken reports
  // those bytes; the next call meets the failure again.
  constexpr std::size_t kPack = 64 * 1024;
  static thread_local std::uint8_t pack[kPack];
  pieces = pieces.first(std::min(pieces.size(), kMaxGatheredPieces));
  std::size_t written = 0;
  std::size_t i = 0;
  auto failed = [&written](IoError e) -> IoResult<std::size_t> {
    if (written > 0) return written;
    return Err(std::move(e));
  };
  while (i < pieces.size()) {
    if (pieces[i].size() >= kPack / 4) {
      auto put = write_some(fd, pieces[i]);
      if (!put) return failed(std::move(put).error());
      written += *put;
      if (*put < pieces[i].size()) return written;
      ++i;
      continue;
    }
    std::size_t packed = 0;
    while (i < pieces.size() && pieces[i].size() < kPack / 4 &&
           packed + pieces[i].size() <= kPack) {
      if (!pieces[i].empty()) std::memcpy(pack + packed, pieces[i].data(), pieces[i].size());
      packed += pieces[i].size();
      ++i;
    }
    std::size_t done = 0;
    while (done < packed) {
      auto put = write_some(fd, ByteView(pack + done, packed - done));
      if (!put) return failed(std::move(put).error());
      if (*put == 0) return written;
      done += *put;
      written += *put;
    }
  }
  return written;
}

IoResult<void> sync(int fd) {
  if (!::FlushFileBuffers(handle_of(fd))) return Err(last_windows_error());
  return {};
}

IoResult<void> close_checked(int fd) {
  if (::_close(fd) != 0) return Err(IoError::os(errno == EBADF ? EBADF : EIO));
  return {};
}

std::optional<FileStatus> status(int fd) {
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return status_of(h);
}

std::optional<FileStatus> status(const PathString& path) {
  auto wide = system_path(path);
  if (!wide) return std::nullopt;
  ScopedHandle h(open_for_query(*wide));
  if (!h.valid()) return std::nullopt;
  return status_of(h.get());
}

bool is_symbolic_link(const PathString& path) {
  auto wide = system_path(path);
  if (!wide) return false;
  WIN32_FIND_DATAW found;
  const HANDLE search = ::FindFirstFileW(wide->c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  ::FindClose(search);
  return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         found.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// The text of a link is not read here: ReplacingOutput follows links
// through resolve_path(), which needs the link's target to exist.
std::optional<PathString> read_link(const PathString&) { return std::nullopt; }

IoResult<void> truncate_to_empty(int fd) {
  if (const errno_t e = ::_chsize_s(fd, 0); e != 0) return Err(IoError::os(e));
  if (::_lseeki64(fd, 0, SEEK_SET) != 0) return Err(IoError::os(EIO));
  return {};
}

// Files are read rather than mapped here.
const void* map_file(int, std::size_t) { return nullptr; }

// The pages stay until the mapping is released: decommitting them would
// make them fault rather than read as zeros.
void discard_memory(void*, std::size_t) {}

std::optional<PathString> resolve_path(const PathString& path) {
  try {
    auto wide = system_path(path);
    if (!wide) return std::nullopt;
    ScopedHandle h(open_for_query(*wide));
    if (!h.valid()) return std::nullopt;
    std::wstring full;
    DWORD need = ::GetFinalPathNameByHandleW(h.get(), nullptr, 0, FILE_NAME_NORMALIZED);
    if (need != 0) {
      full.resize(need);
      DWORD got = ::GetFinalPathNameByHandleW(h.get(), full.data(), need, FILE_NAME_NORMALIZED);
      full.resize(got != 0 && got < need ? got : 0);
    }
    if (full.empty()) {
      // Some systems (wine) give no final name past the classic length
      // limit; the absolute form of the path, links left as they are,
      // names the same file.
      need = ::GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
      if (need == 0) return std::nullopt;
      full.resize(need);
      DWORD got = ::GetFullPathNameW(wide->c_str(), need, full.data(), nullptr);
      if (got == 0 || got >= need) return std::nullopt;
      full.resize(got);
    }
    // The prefixed form is what the system gives; the plain one is what
    // users wrote, and system_path() adds the prefix back when needed.
    if (starts_with(full, L"\\\\?\\UNC\\")) {
      full = L"\\\\" + full.substr(8);
    } else if (starts_with(full, L"\\\\?\\")) {
      full = full.substr(4);
    }
    std::string out;
    if (!to_utf8(full, out)) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

IoResult<void> check_writable(const PathString& path) {
  BZ_ASSIGN_OR_RETURN(auto wide, system_path(path));
  const DWORD a = attributes_of(wide);
  if (a == INVALID_FILE_ATTRIBUTES) return Err(last_windows_error());
  if (a & FILE_ATTRIBUTE_DIRECTORY) return Err(IoError::os(EISDIR));
  if (a & FILE_ATTRIBUTE_READONLY) return Err(IoError::os(EACCES));
  ScopedHandle h(::CreateFileW(wide.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return Err(open_error(::GetLastError(), wide));
  return {};
}

IoResult<void> apply_permissions(int fd, const Permissions& from) {
  // Only the attributes status_of() took: the access list of the folder
  // applies to the new file as it applied to the old one.
  FILE_BASIC_INFO info{};
  if (!::GetFileInformationByHandleEx(handle_of(fd), FileBasicInfo, &info, sizeof info))
    return Err(last_windows_error());
  const DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN;
  DWORD attributes = (info.FileAttributes & ~kept) | (from.bits & kept);
  if (attributes == 0) attributes = FILE_ATTRIBUTE_NORMAL;
  if (attributes == info.FileAttributes) return {};
  info.FileAttributes = attributes;
  if (!::SetFileInformationByHandle(handle_of(fd), FileBasicInfo, &info, sizeof info))
    return Err(last_windows_error());
  return {};
}

IoResult<void> rename_over(const PathString& from, const PathString& to) {
  BZ_ASSIGN_OR_RETURN(auto source, system_path(from));
  BZ_ASSIGN_OR_RETURN(auto target, system_path(to));
  if (!::MoveFileExW(source.c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_ACCESS_DENIED && is_directory(target)) return Err(IoError::os(EISDIR));
    return Err(windows_error(code));
  }
  return {};
}

void remove_quietly(const PathString& path) {
  auto wide = system_path(path);
  if (wide) ::DeleteFileW(wide->c_str());
}

void sync_folder(const PathString&) {
  // Folder entries are journaled with the rename itself, which
  // MOVEFILE_WRITE_THROUGH has waited for.
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// --- Memory ----------------------------------------------------------------------

std::size_t page_size() {
  static const std::size_t size = [] {
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    return info.dwPageSize > 0 ? static_cast<std::size_t>(info.dwPageSize) : std::size_t{4096};
  }();
  return size;
}

void* map_memory(std::size_t bytes, bool /*lazy*/) {
  // Windows commits what it reserves for writing (no overcommit), so a
  // lazy mapping is an ordinary one; untouched pages still take no memory.
  if (bytes == 0) return nullptr;
  return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void* map_aligned_memory(std::size_t bytes, std::size_t alignment, bool lazy) {
  if (bytes == 0) return nullptr;
  if (bytes + alignment < bytes) return nullptr;
  // A reservation with room to align in shows where an aligned range is
  // free; it is released and the aligned range taken in its place. Another
  // thread may take the room in between, so this is tried a few times.
  for (int attempt = 0; attempt < 8; ++attempt) {
    void* probe = ::VirtualAlloc(nullptr, bytes + alignment, MEM_RESERVE, PAGE_NOACCESS);
    if (probe == nullptr) return nullptr;
    const auto base = reinterpret_cast<std::uintptr_t>(probe);
    const std::uintptr_t aligned = (base + alignment - 1) & ~(std::uintptr_t{alignment} - 1);
    ::VirtualFree(probe, 0, MEM_RELEASE);
    void* p = ::VirtualAlloc(reinterpret_cast<void*>(aligned), bytes, MEM_RESERVE | MEM_COMMIT,
                             PAGE_READWRITE);
    if (p != nullptr) return p;
  }
  return map_memory(bytes, lazy);
}

void unmap_memory(void* p, std::size_t /*bytes*/) {
  if (p != nullptr) ::VirtualFree(p, 0, MEM_RELEASE);
}

void* remap_memory(void* p, std::size_t old_bytes, std::size_t new_bytes) {
  // A reservation cannot grow in place: a new one takes the contents.
  void* q = map_memory(new_bytes);
  if (q == nullptr) return nullptr;
  if (p != nullptr) {
    std::memcpy(q, p, std::min(old_bytes, new_bytes));
    unmap_memory(p, old_bytes);
  }
  return q;
}

bool trim_memory(void* p, std::size_t old_bytes, std::size_t kept_bytes) {
  // The tail's memory goes back to the system; its address space stays
  // reserved until the whole mapping is released.
  if (kept_bytes >= old_bytes) return true;
  return ::VirtualFree(static_cast<std::uint8_t*>(p) + kept_bytes, old_bytes - kept_bytes,
                       MEM_DECOMMIT) != 0;
}

void populate_memory(void* p, std::size_t bytes) {
  // Touching each page faults it in: a fresh page reads as zero, and
  // writing back what was read keeps whatever a page already held.
  const std::size_t page = page_size();
  auto* bytes_at = static_cast<volatile std::uint8_t*>(p);
  for (std::size_t at = 0; at < bytes; at += page) bytes_at[at] = bytes_at[at];
}

void hint_huge_pages(void*, std::size_t) {
  // Large pages need a privilege ordinary users lack; no hint is given.
}

// --- Processors and limits ---------------------------------------------------------

std::size_t usable_processors() {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
      process_mask != 0) {
    const int n = std::popcount(static_cast<std::uint64_t>(process_mask));
    // A process of a machine with several processor groups reports the
    // mask of one group; it may use them all unless it was restricted.
    if (process_mask == system_mask) {
      const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
      if (all > static_cast<DWORD>(n)) return all;
    }
    return static_cast<std::size_t>(n);
  }
  const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return all > 0 ? all : 1;
}

std::optional<std::size_t> runnable_threads() { return std::nullopt; }

std::optional<AddressSpace> address_space_limit() {
  // A 64-bit process has no address-space limit of its own to stay under.
  return std::nullopt;
}

std::uint64_t process_id() { return ::GetCurrentProcessId(); }

IoResult<void> pin_own_image() {
  // Any address inside the image names it: this object's, which the image
  // that runs this code holds. A pinned module stays loaded whatever
  // FreeLibrary calls follow, until the process ends.
  static const char anchor = 0;
  HMODULE image = nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN | GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&anchor), &image)) {
    return Err(last_windows_error());
  }
  return {};
}

// --- The terminal ----------------------------------------------------------------------

bool is_terminal(int fd) {
  DWORD mode = 0;
  const HANDLE h = handle_of(fd);
  return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

std::optional<int> terminal_columns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(h, &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return columns;
}

// --- Stop signals ----------------------------------------------------------------------

namespace {

// Windows has no signals: Ctrl-C, Ctrl-Break and closing the console reach
// a console program as control events, delivered on a thread of their own.
// The first one calls the handler with SIGINT (closing: SIGTERM) and
// cancels a read_interruptible() that is waiting; a later one is left to
// the default handling, which ends the process.
std::atomic<void (*)(int)> stop_handler{nullptr};
std::atomic<bool> stop_delivered{false};
std::atomic<HANDLE> reading_thread{nullptr};  // in read_interruptible()
std::atomic<bool> stop_pending{false};        // delivered, not yet reported

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (stop_delivered.exchange(true)) return FALSE;
  if (auto handler = stop_handler.load()) handler(event == CTRL_CLOSE_EVENT ? SIGTERM : SIGINT);
  stop_pending.store(true);
  if (HANDLE reader = reading_thread.load()) ::CancelSynchronousIo(reader);
  return TRUE;
}

}  // namespace

void on_stop_signal(void (*handler)(int)) {
  // A process started with Ctrl-C ignored (a new process group, its
  // parent's choice) gets no CTRL_C_EVENT whatever handler it adds: it
  // stays ignored without a check here.
  stop_handler.store(handler);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

IoResult<std::size_t> read_interruptible(int fd, std::uint8_t* dst, std::size_t size) {
  if (stop_pending.exchange(false)) return Err(IoError::kind_only(IoErrorKind::kInterrupted));
  HANDLE self = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (::DuplicateHandle(process, ::GetCurrentThread(), process, &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
    reading_thread.store(self);
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min(size, kMaxTransfer));
  const bool read = ::ReadFile(handle_of(fd), dst, want, &got, nullptr) != 0;
  const DWORD code = read ? NO_ERROR : ::GetLastError();
  reading_thread.store(nullptr);
  if (self != nullptr) ::CloseHandle(self);
  if (!read && code == ERROR_OPERATION_ABORTED) {
    stop_pending.store(false);
    return Err(IoError::kind_only(IoErrorKind::kInterrupted));
  }
  // A stop that came while the read finished is reported once the bytes
  // it got are delivered.
  if ((!read || got == 0) && stop_pending.exchange(false))
    return Err(IoError::kind_only(IoErrorKind::kInterrupted));
  if (!read) {
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return Err(windows_error(code));
  }
  return static_cast<std::size_t>(got);
}

// --- The command line ------------------------------------------------------------------

std::optional<std::vector<std::string>> utf8_arguments(int argc, char** argv) {
  try {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    bool ok = true;
    try {
      out.resize(static_cast<std::size_t>(count));
      for (int i = 0; i < count && ok; ++i) ok = to_utf8(wide[i], out[static_cast<std::size_t>(i)]);
    } catch (...) {
      ::LocalFree(wide);
      throw;
    }
    ::LocalFree(wide);
    if (!ok) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

namespace {

UINT console_code_page = 0;  // the console's own, while UTF-8 replaces it

void restore_console_code_page() {
  if (console_code_page != 0) ::SetConsoleOutputCP(console_code_page);
}

}  // namespace

void use_utf8_output() {
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  const UINT current = ::GetConsoleOutputCP();
  if (current != 0 && current != CP_UTF8 && console_code_page == 0 &&
      ::SetConsoleOutputCP(CP_UTF8)) {
    // The console is shared with the shell that started the tool: it gets
    // its code page back when the process exits.
    console_code_page = current;
    std::atexit(restore_console_code_page);
  }
}

// --- Error texts -------------------------------------------------------------------------

std::string error_text(int errno_value) {
  // Linux's descriptions (not the Windows C runtime's, whose texts differ:
  // "No such file or directory" is the same, "Permission denied" too, but
  // "Is a directory" and "No space left on device" are not), keyed by this
  // C runtime's error numbers.
  switch (errno_value) {
    case EPERM: return "Operation not permitted";
    case ENOENT: return "No such file or directory";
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
    case ENAMETOOLONG: return "File name too long";
    case ENOLCK: return "No locks available";
    case ENOSYS: return "Function not implemented";
    case ENOTEMPTY: return "Directory not empty";
    case EILSEQ: return "Invalid or incomplete multibyte or wide character";
    case ELOOP: return "Too many levels of symbolic links";
    default: return "Unknown error " + std::to_string(errno_value);
  }
}

}  // namespace bzdelta::platform
