#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>

namespace bzdelta::cli {

namespace {

// Owns a descriptor.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

std::optional<FileId> id_of(const struct stat& st) {
  return FileId{static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino)};
}

}  // namespace

IoResult<Bytes> read_all(int fd, const CancelToken& cancel) {
  Bytes out;
  try {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      out.reserve(static_cast<std::size_t>(st.st_size));
    }
    std::size_t used = 0;
    for (;;) {
      if (out.size() - used < 65536) out.resize(used + std::max<std::size_t>(65536, used));
      if (cancel.cancelled()) return Err(IoError::kind_only(IoErrorKind::kCancelled));
      const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(IoError::last_os());
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    out.resize(used);
  } catch (const std::bad_alloc&) {
    return Err(IoError::out_of_memory());
  }
  return out;
}

IoResult<Bytes> read_path(const std::string& path, const CancelToken& cancel) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Err(IoError::last_os());
  Fd owner(fd);
  return read_all(fd, cancel);
}

IoResult<void> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(IoError::last_os());
    if (n == 0)
      return Err(IoError::with_message(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

IoResult<void> write_atomically(const std::string& target, ByteView data) {
  // A symbolic link is followed, as the engine's own outputs do: the file it
  // names is replaced and the link kept.
  std::string path = target;
  struct stat link {};
  if (::lstat(target.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = ::realpath(target.c_str(), nullptr)) {
      path = real;
      std::free(real);
    }
  }
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + "." + name + ".bzdelta-XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return Err(IoError::last_os());
  Fd owner(fd);
  struct Remove {
    const std::string& path;
    bool keep = false;
    ~Remove() {
      if (!keep) ::unlink(path.c_str());
    }
  } remove{temporary};

  struct stat st {};
  mode_t mode;
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  if (::fchmod(fd, mode) != 0) return Err(IoError::last_os());
  if (auto written = write_all(fd, data); !written) return written;
  if (::fsync(fd) != 0) return Err(IoError::last_os());
  owner.fd = -1;
  if (::close(fd) != 0) return Err(IoError::last_os());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return Err(IoError::last_os());
  remove.keep = true;
  return {};
}

std::optional<FileId> id_of_path(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return id_of(st);
}

std::optional<FileId> id_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return id_of(st);
}

}  // namespace bzdelta::cli
