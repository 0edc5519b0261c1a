#include "common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <new>
#include <stdexcept>

#include "common/growable_bytes.h"
#include "common/thread_pool.h"

namespace bzdelta {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

void FileDescriptor::reset() {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

IoError nul_in_path_error() {
  return IoError::with_message(IoErrorKind::kInvalidInput,
                               "file name contained an unexpected NUL byte");
}

namespace {

IoResult<FileDescriptor> open_path(const PathString& path, int flags, mode_t mode) {
  if (path.find('\0') != PathString::npos) return Err(nul_in_path_error());
  for (;;) {
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return FileDescriptor(fd);
    if (errno != EINTR) return Err(IoError::last_os());
  }
}

}  // namespace

IoResult<FileDescriptor> open_for_reading(const PathString& path) {
  return open_path(path, O_RDONLY, 0);
}

IoResult<FileDescriptor> open_for_writing(const PathString& path) {
  return open_path(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

IoResult<std::size_t> read_some(int fd, std::uint8_t* dst, std::size_t size) {
  size = std::min<std::size_t>(size, SSIZE_MAX);
  for (;;) {
    ssize_t n = ::read(fd, dst, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Err(IoError::last_os());
  }
}

IoResult<void> write_all(int fd, ByteView data) {
  while (!data.empty()) {
    std::size_t chunk = std::min<std::size_t>(data.size(), SSIZE_MAX);
    ssize_t n = ::write(fd, data.data(), chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os());
    }
    if (n == 0) {
      return Err(IoError::with_message(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

namespace {

// The buffer operations read_file_into needs, for both buffer types.
// Grows `buf` to at least `size` bytes; false when memory cannot be had.
bool try_resize(Bytes& buf, std::size_t size) {
  try {
    buf.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

bool try_resize(GrowableBytes& buf, std::size_t size) {
  if (!buf.reserve(size)) return false;
  buf.set_size(size);
  return true;
}

void shrink(Bytes& buf, std::size_t size) { buf.resize(size); }
void shrink(GrowableBytes& buf, std::size_t size) { buf.set_size(size); }

// Faulting pages in costs more than copying into them; on several threads
// it takes a fraction of the time.
void prefault(Bytes&, ThreadPool*) {}
void prefault(GrowableBytes& buf, ThreadPool* pool) {
  static constexpr std::size_t kPiece = std::size_t{4} << 20;
  if (pool == nullptr || pool->size() < 2 || buf.size() < 2 * kPiece) return;
  const std::size_t pieces = std::min(pool->size(), buf.size() / kPiece);
  try {
    // In steps, so that a cancelled call stops within one.
    parallel_for(*pool, buf.size(), pieces, [&buf](std::size_t, std::size_t from, std::size_t to) {
      for (std::size_t at = from; at < to && !call_cancelled(); at += std::min(kPiece, to - at)) {
        buf.prefault(at, at + std::min(kPiece, to - at));
      }
    });
  } catch (const std::bad_alloc&) {
    // Only a hint; what was started has run.
  }
}

constexpr std::size_t kReadStep = std::size_t{32} << 20;

template <class Buffer>
IoResult<void> read_opened_into(FileDescriptor fd, Buffer& buf, ThreadPool* pool) {
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (!try_resize(buf, static_cast<std::size_t>(st.st_size)))
      return Err(IoError::out_of_memory());
    prefault(buf, pool);
  }

  std::size_t filled = 0;
  for (;;) {
    if (filled == buf.size()) {
      // The buffer is full: probe for more before growing, so that a file
      // whose size was known costs exactly one allocation.
      std::uint8_t probe[8192];
      BZ_ASSIGN_OR_RETURN(auto got, read_some(fd.get(), probe, sizeof probe));
      if (got == 0) break;
      std::size_t want = std::max(buf.size() * 2, filled + got);
      if (!try_resize(buf, want)) return Err(IoError::out_of_memory());
      std::copy(probe, probe + got, buf.data() + filled);
      filled += got;
      continue;
    }
    // At most kReadStep at a time, so that a cancelled call stops soon.
    BZ_RETURN_IF_CANCELLED();
    BZ_ASSIGN_OR_RETURN(auto got, read_some(fd.get(), buf.data() + filled,
                                            std::min(buf.size() - filled, kReadStep)));
    if (got == 0) break;
    filled += got;
  }
  shrink(buf, filled);
  return {};
}

template <class Buffer>
IoResult<void> read_file_into(const PathString& path, Buffer& buf, ThreadPool* pool) {
  BZ_ASSIGN_OR_RETURN(auto opened, open_for_reading(path));
  return read_opened_into(std::move(opened), buf, pool);
}

}  // namespace

IoResult<Bytes> read_whole_file(const PathString& path) {
  Bytes buf;
  BZ_TRY(read_file_into(path, buf, nullptr));
  return buf;
}

IoResult<void> read_whole_file(const PathString& path, GrowableBytes& out, ThreadPool* pool) {
  out.release();
  auto read = read_file_into(path, out, pool);
  if (!read) out.release();
  return read;
}

IoResult<void> read_whole_file(FileDescriptor fd, GrowableBytes& out, ThreadPool* pool) {
  out.release();
  auto read = read_opened_into(std::move(fd), out, pool);
  if (!read) out.release();
  return read;
}

IoResult<void> write_whole_file(const PathString& path, ByteView data) {
  BZ_ASSIGN_OR_RETURN(auto opened, open_for_writing(path));
  return write_all(opened.get(), data);
}

IoResult<void> write_whole_file(const PathString& path, std::span<const ByteView> pieces) {
  BZ_ASSIGN_OR_RETURN(auto opened, open_for_writing(path));
  return write_all(opened.get(), pieces);
}

IoResult<void> write_all(int fd, std::span<const ByteView> pieces) {
  // Each call passes as many of the bytes still to be written as one
  // writev() takes; a short write resumes inside its piece.
  constexpr std::size_t kMaxPieces = 1024;  // IOV_MAX on Linux
  std::size_t first = 0;
  std::size_t skip = 0;  // bytes of pieces[first] already written
  while (first < pieces.size()) {
    if (pieces[first].size() == skip) {
      ++first;
      skip = 0;
      continue;
    }
    iovec iov[kMaxPieces];
    int count = 0;
    std::size_t bytes = 0;
    for (std::size_t i = first; i < pieces.size() && count < static_cast<int>(kMaxPieces); ++i) {
      const std::size_t from = i == first ? skip : 0;
      std::size_t len = pieces[i].size() - from;
      if (len > static_cast<std::size_t>(SSIZE_MAX) - bytes) len = SSIZE_MAX - bytes;
      if (len == 0) break;
      iov[count].iov_base = const_cast<std::uint8_t*>(pieces[i].data() + from);
      iov[count].iov_len = len;
      ++count;
      bytes += len;
    }
    ssize_t n = ::writev(fd, iov, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(IoError::last_os());
    }
    if (n == 0) {
      return Err(IoError::with_message(IoErrorKind::kWriteZero, "failed to write whole buffer"));
    }
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const std::size_t rest = pieces[first].size() - skip;
      if (left < rest) {
        skip += left;
        left = 0;
      } else {
        left -= rest;
        ++first;
        skip = 0;
      }
    }
  }
  return {};
}

InputFile InputFile::opened(std::string_view path, int fd) {
  InputFile input{path, std::nullopt};
  struct stat st;
  if (::fstat(fd, &st) == 0) input.identity = std::pair{st.st_dev, st.st_ino};
  return input;
}

bool names_an_input(const PathString& path, std::span<const InputFile> inputs) {
  // A path with a NUL byte fails to open with its own error, in place.
  if (path.find('\0') != PathString::npos) return false;
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) return false;
  for (const InputFile& input : inputs) {
    if (input.path == path) return true;
    if (exists && input.identity == std::pair{st.st_dev, st.st_ino}) return true;
  }
  return false;
}

namespace {

// The final component's length limit of Linux file systems.
constexpr std::size_t kNameMax = 255;
constexpr std::string_view kTemporaryInfix = ".bzdelta-";
constexpr std::size_t kTemporaryRandom = 8;

// Eight letters or digits, different on every call (also across processes
// and threads); O_EXCL settles the rare collision.
std::string temporary_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::uint64_t x = static_cast<std::uint64_t>(now.tv_nsec) ^
                    (static_cast<std::uint64_t>(now.tv_sec) << 30) ^
                    (static_cast<std::uint64_t>(::getpid()) << 40) ^
                    (counter.fetch_add(1, std::memory_order_relaxed) * 0x9E3779B97F4A7C15ull);
  // splitmix64's finaliser spreads every input bit over the result.
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out(kTemporaryRandom, '0');
  for (char& c : out) {
    c = kDigits[x % 36];
    x /= 36;
  }
  return out;
}

// Removes `path`, repeating on EINTR; a failure is ignored.
void remove_quietly(const PathString& path) {
  while (::unlink(path.c_str()) != 0 && errno == EINTR) {
  }
}

}  // namespace

ReplacingOutput::ReplacingOutput(FileDescriptor file, PathString target, PathString temporary,
                                 std::optional<struct stat> target_stat)
    : file_(std::move(file)),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      target_stat_(target_stat) {}

ReplacingOutput::ReplacingOutput(ReplacingOutput&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      target_stat_(other.target_stat_),
      done_(other.done_) {
  other.done_ = true;
}

ReplacingOutput::~ReplacingOutput() {
  file_.reset();
  if (!done_) remove_quietly(temporary_);
}

IoResult<ReplacingOutput> ReplacingOutput::create(const PathString& path) {
  if (path.find('\0') != PathString::npos) return Err(nul_in_path_error());
  try {
    PathString target = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The file the link points to is the one replaced.
      if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        target = resolved;
        std::free(resolved);
      }
    }
    std::optional<struct stat> target_stat;
    if (::stat(target.c_str(), &st) == 0) {
      target_stat = st;
      // Written in place, a file that may not be written could not be
      // opened; it is not replaced either.
      if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0)
        return Err(IoError::last_os());
    }

    const std::size_t slash = target.rfind('/');
    const PathString folder =
        slash == PathString::npos ? PathString() : target.substr(0, slash + 1);
    std::string_view name = std::string_view(target).substr(folder.size());
    if (name.empty()) return Err(IoError::os(EISDIR));
    const std::size_t room = kNameMax - 1 - kTemporaryInfix.size() - kTemporaryRandom;
    name = name.substr(0, std::min(name.size(), room));

    // Until commit() the partial file is readable by its owner alone when
    // the target's bits are to be copied, else it gets the bits a file
    // created in place would.
    const mode_t mode = target_stat ? 0600 : 0666;
    for (int attempt = 0;; ++attempt) {
      PathString temporary = folder;
      temporary += '.';
      temporary += name;
      temporary += kTemporaryInfix;
      temporary += temporary_suffix();
      auto opened = open_path(temporary, O_WRONLY | O_CREAT | O_EXCL, mode);
      if (opened) {
        return ReplacingOutput(std::move(opened).value(), std::move(target), std::move(temporary),
                               target_stat);
      }
      if (opened.error().os_error() != EEXIST || attempt == 100)
        return Err(std::move(opened).error());
    }
  } catch (const std::bad_alloc&) {
    return Err(IoError::out_of_memory());
  }
}

IoResult<FileDescriptor> ReplacingOutput::duplicate() const {
  const int fd = ::fcntl(file_.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Err(IoError::last_os());
  return FileDescriptor(fd);
}

IoResult<void> ReplacingOutput::commit() {
  auto fail = [this](IoError error) -> IoResult<void> {
    file_.reset();
    remove_quietly(temporary_);
    done_ = true;
    return Err(std::move(error));
  };
  if (done_ || !file_.valid()) return fail(IoError::os(EBADF));
  if (target_stat_) {
    const struct stat& st = *target_stat_;
    // The owner first: changing it may clear the set-user-ID and
    // set-group-ID bits. Only a privileged process may give the file away,
    // so a refusal keeps this process's ownership.
    struct stat own;
    if (::fstat(file_.get(), &own) == 0 && (own.st_uid != st.st_uid || own.st_gid != st.st_gid))
      (void)::fchown(file_.get(), st.st_uid, st.st_gid);
    if (::fchmod(file_.get(), st.st_mode & 07777) != 0) return fail(IoError::last_os());
  }
  while (::fsync(file_.get()) != 0) {
    if (errno != EINTR) return fail(IoError::last_os());
  }
  // A file system that reports a late write error at close fails the
  // replacement. (EINTR from close() still closed the descriptor.)
  if (::close(file_.release()) != 0 && errno != EINTR) return fail(IoError::last_os());
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(IoError::last_os());
  done_ = true;

  // The rename itself reaches stable storage with its folder; best effort.
  const std::size_t slash = target_.rfind('/');
  const PathString folder = slash == PathString::npos ? PathString(".")
                            : slash == 0              ? PathString("/")
                                                      : target_.substr(0, slash);
  if (auto dir = open_path(folder, O_RDONLY | O_DIRECTORY, 0)) {
    while (::fsync(dir->get()) != 0 && errno == EINTR) {
    }
  }
  return {};
}

namespace {

template <class Data>
IoResult<void> replace_with(const PathString& path, Data data) {
  BZ_ASSIGN_OR_RETURN(auto output, ReplacingOutput::create(path));
  BZ_TRY(write_all(output.fd(), data));
  return output.commit();
}

}  // namespace

IoResult<void> replace_whole_file(const PathString& path, ByteView data) {
  return replace_with(path, data);
}

IoResult<void> replace_whole_file(const PathString& path, std::span<const ByteView> pieces) {
  return replace_with(path, pieces);
}

}  // namespace bzdelta
