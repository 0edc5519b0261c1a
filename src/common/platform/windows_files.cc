// The platform layer on Windows (x64, built with MinGW-w64): files.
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
// - Windows error codes become C library error numbers (windows_errors.h).
#include <windows.h>
// After <windows.h>, whose types they use.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/platform/platform.h"
#include "common/platform/windows_errors.h"

namespace bzdelta::platform {

namespace {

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
  BZDELTA_ASSIGN_OR_RETURN(auto wide, system_path(path));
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

void close_file(int fd) {
  if (fd >= 0) ::_close(fd);
}

IoResult<int> open_for_reading(const PathString& path) {
  BZDELTA_ASSIGN_OR_RETURN(auto h, create_file(path, GENERIC_READ, OPEN_EXISTING));
  return descriptor_of(h, _O_RDONLY);
}

IoResult<int> open_for_writing(const PathString& path) {
  // Opened, then cut to nothing: the file keeps its identity and
  // attributes, as O_TRUNC keeps them, and a device (NUL, CON) is opened
  // as it is.
  BZDELTA_ASSIGN_OR_RETURN(auto h, create_file(path, GENERIC_WRITE, OPEN_ALWAYS));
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
  BZDELTA_ASSIGN_OR_RETURN(auto h, create_file(path, GENERIC_WRITE, CREATE_NEW));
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
  BZDELTA_ASSIGN_OR_RETURN(auto wide, system_path(path));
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
  BZDELTA_ASSIGN_OR_RETURN(auto source, system_path(from));
  BZDELTA_ASSIGN_OR_RETURN(auto target, system_path(to));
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

}  // namespace bzdelta::platform
