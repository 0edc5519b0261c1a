#include "common/replace_on_commit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <string>

namespace bzdelta {

InputFile InputFile::opened(std::string_view path, int fd) {
  InputFile input{path, std::nullopt};
  if (const auto st = platform::status(fd)) input.identity = st->identity;
  return input;
}

namespace {

// Whether an output whose file has the status `st` (nullopt: nothing there,
// or not told) and that is named `path`, when it has a name, is one of
// `inputs`.
bool is_an_input(const std::optional<platform::FileStatus>& st,
                 std::optional<std::string_view> path, std::span<const InputFile> inputs) {
  if (st && st->kind != platform::FileKind::kRegular) return false;
  for (const InputFile& input : inputs) {
    if (path && input.path == *path) return true;
    if (st && input.identity == st->identity) return true;
  }
  return false;
}

}  // namespace

bool names_an_input(const PathString& path, std::span<const InputFile> inputs) {
  // A path with a NUL byte fails to open with its own error, in place.
  if (path.find('\0') != PathString::npos) return false;
  return is_an_input(platform::status(path), path, inputs);
}

bool holds_an_input(int fd, std::span<const InputFile> inputs) {
  return is_an_input(platform::status(fd), std::nullopt, inputs);
}

namespace {

// The final component's length limit of common file systems (Linux's,
// APFS, NTFS in UTF-16 units).
constexpr std::size_t kNameMax = 255;
constexpr std::string_view kTemporaryInfix = ".bzdelta-";
constexpr std::size_t kTemporaryRandom = 8;

// The position of the last folder separator in `path`, or npos.
std::size_t last_separator(const PathString& path) {
  for (std::size_t i = path.size(); i-- > 0;) {
    if (platform::is_separator(path[i])) return i;
  }
  return PathString::npos;
}

// Eight letters or digits, different on every call (also across processes
// and threads); O_EXCL settles the rare collision.
std::string temporary_suffix() {
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now - seconds);
  std::uint64_t x = static_cast<std::uint64_t>(nanoseconds.count()) ^
                    (static_cast<std::uint64_t>(seconds.count()) << 30) ^
                    (platform::process_id() << 40) ^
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

}  // namespace

ReplacingOutput::ReplacingOutput(FileDescriptor file, PathString target, PathString temporary,
                                 std::optional<platform::Permissions> target_permissions)
    : file_(std::move(file)),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      target_permissions_(target_permissions) {}

ReplacingOutput::ReplacingOutput(ReplacingOutput&& other) noexcept
    : file_(std::move(other.file_)),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      target_permissions_(other.target_permissions_),
      done_(other.done_) {
  other.done_ = true;
}

ReplacingOutput::~ReplacingOutput() {
  file_.reset();
  if (!done_) platform::remove_quietly(temporary_);
}

bool can_be_replaced(const PathString& path) {
  if (path.find('\0') != PathString::npos) return false;
  // Nothing there (or a dangling link, or a path whose status cannot be
  // told): a file is created, or creating it fails as opening it would.
  const auto st = platform::status(path);
  return !st || st->kind == platform::FileKind::kRegular;
}

namespace {

// The path a chain of symbolic links at `path` ends at, whether or not a
// file exists there; `path` itself when it is no link or the chain cannot
// be followed (a loop, an unreadable link), so that the caller's own
// system calls report the failure.
PathString follow_links(const PathString& path) {
  constexpr int kMaxLinks = 40;  // Linux's own limit (ELOOP)
  PathString at = path;
  for (int hops = 0; hops < kMaxLinks; ++hops) {
    std::optional<PathString> text = platform::read_link(at);
    if (!text) {
      if (hops == 0) {
        // A link whose text the system does not give is followed to its
        // existing target, if it has one.
        if (platform::is_symbolic_link(path)) {
          if (auto resolved = platform::resolve_path(path)) return std::move(*resolved);
        }
        return path;
      }
      // An existing file is named by its canonical path; a missing one by
      // the link's text, which the folder's own resolution settles.
      if (auto resolved = platform::resolve_path(at)) return std::move(*resolved);
      return at;
    }
    if (text->empty()) return path;
    if (platform::is_separator(text->front())) {
      at = std::move(*text);
    } else {
      const std::size_t slash = last_separator(at);
      at = (slash == PathString::npos ? PathString() : at.substr(0, slash + 1)) + *text;
    }
  }
  return path;
}

}  // namespace

IoResult<ReplacingOutput> ReplacingOutput::create(const PathString& path) {
  if (path.find('\0') != PathString::npos) return Err(nul_in_path_error());
  // The file a link points to is the one replaced.
  PathString target = follow_links(path);
  std::optional<platform::Permissions> target_permissions;
  if (const auto st = platform::status(target)) {
    target_permissions = st->permissions;
    // Written in place, a file that may not be written could not be
    // opened; it is not replaced either.
    BZDELTA_TRY(platform::check_writable(target));
  }

  const std::size_t slash = last_separator(target);
  const PathString folder = slash == PathString::npos ? PathString() : target.substr(0, slash + 1);
  std::string_view name = std::string_view(target).substr(folder.size());
  if (name.empty()) return Err(IoError::os(EISDIR));
  const std::size_t room = kNameMax - 1 - kTemporaryInfix.size() - kTemporaryRandom;
  name = name.substr(0, std::min(name.size(), room));

  // Until commit() the partial file is readable by its owner alone when
  // the target's bits are to be copied, else it gets the bits a file
  // created in place would.
  const bool owner_only = target_permissions.has_value();
  for (int attempt = 0;; ++attempt) {
    PathString temporary = folder;
    temporary += '.';
    temporary += name;
    temporary += kTemporaryInfix;
    temporary += temporary_suffix();
    auto opened = own_descriptor(platform::create_exclusive(temporary, owner_only));
    if (opened) {
      return ReplacingOutput(std::move(opened).value(), std::move(target), std::move(temporary),
                             target_permissions);
    }
    if (opened.error().os_error() != EEXIST || attempt == 100)
      return Err(std::move(opened).error());
  }
}

IoResult<FileDescriptor> ReplacingOutput::duplicate() const {
  return own_descriptor(platform::duplicate(file_.get()));
}

IoResult<void> ReplacingOutput::commit() {
  auto fail = [this](IoError error) -> IoResult<void> {
    file_.reset();
    platform::remove_quietly(temporary_);
    done_ = true;
    return Err(std::move(error));
  };
  if (done_ || !file_.valid()) return fail(IoError::os(EBADF));
  if (target_permissions_) {
    if (auto applied = platform::apply_permissions(file_.get(), *target_permissions_); !applied)
      return fail(std::move(applied).error());
  }
  if (auto synced = platform::sync(file_.get()); !synced) return fail(std::move(synced).error());
  // A file system that reports a late write error at close fails the
  // replacement.
  if (auto closed = platform::close_checked(file_.release()); !closed)
    return fail(std::move(closed).error());
  if (auto renamed = platform::rename_over(temporary_, target_); !renamed)
    return fail(std::move(renamed).error());
  done_ = true;

  // The rename itself reaches stable storage with its folder; best effort.
  const std::size_t slash = last_separator(target_);
  const PathString folder = slash == PathString::npos ? PathString(".")
                            : slash == 0              ? target_.substr(0, 1)
                                                      : target_.substr(0, slash);
  platform::sync_folder(folder);
  return {};
}

namespace {

template <class Data>
IoResult<void> replace_with(const PathString& path, Data data) {
  BZDELTA_ASSIGN_OR_RETURN(auto output, ReplacingOutput::create(path));
  BZDELTA_TRY(write_all(output.fd(), data));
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
