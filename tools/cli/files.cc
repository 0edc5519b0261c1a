/*
 * Moves whole files and streams between descriptors and memory, and picks how an output path is
 * written. Reading by path opens the file and hands its descriptor to the same loop that serves
 * standard input; failures come back as IoResult errors.
 */
#include "files.h"

#include <algorithm>
#include <new>

#include "common/platform/platform.h"
#include "console.h"

namespace bzdelta::cli {

IoResult<Bytes> read_all(int fd, const CancelToken& cancel) {
  Bytes out;
  try {
    const auto st = platform::status(fd);
    // The size is only a reservation hint; the loop still reads until end of file.
    if (st && st->kind == platform::FileKind::kRegular && st->size > 0) {
      out.reserve(static_cast<std::size_t>(st->size));
    }
    std::size_t used = 0;
    for (;;) {
      if (cancel.cancelled()) return Err(IoError::kind_only(IoErrorKind::kCancelled));
      // Keeps at least 64 KiB free, so a zero count means end of input; full reads grow the buffer
      // 65536, 131072, 262144.
      if (out.size() - used < 65536) out.resize(used + std::max<std::size_t>(65536, used));
      auto n = read_interruptible(fd, out.data() + used, out.size() - used);
      // Returns to the cancellation check before reading again.
      if (!n && n.error().kind() == IoErrorKind::kInterrupted) continue;
      if (!n) return Err(std::move(n).error());
      if (*n == 0) break;
      used += *n;
    }
    out.resize(used);
  } catch (const std::bad_alloc&) {
    return Err(IoError::out_of_memory());
  }
  return out;
}

IoResult<Bytes> read_path(const std::string& path, const CancelToken& cancel) {
  BZDELTA_ASSIGN_OR_RETURN(const auto opened, open_for_reading(path));
  return read_all(opened.get(), cancel);
}

IoResult<void> write_output_file(const std::string& path, ByteView data) {
  if (can_be_replaced(path)) return replace_whole_file(path, data);
  return write_whole_file(path, data);
}

InputFile named_input(const std::string& path) {
  InputFile input{path, std::nullopt};
  if (path.find('\0') != std::string::npos) return input;  // names no file
  // A failed status is not reported; identity just stays empty.
  if (const auto st = platform::status(path)) input.identity = st->identity;
  return input;
}

}  // namespace bzdelta::cli
