#include "patch/patch.h"

#include "common/file_io.h"
#include "patch/apply_patch.h"
#include "patch/bzip2_reader.h"

namespace bzdelta {

IoResult<void> patch_files(const PathString& old_path, const PathString& new_path,
                           const PathString& patch_path) {
  // The old file is read whole and closed before the patch file is opened.
  auto old = read_whole_file(old_path);
  if (!old) return Err(std::move(old).error());

  auto patch_fd = open_for_reading(patch_path);
  if (!patch_fd) return Err(std::move(patch_fd).error());
  auto reader = Bzip2Reader::create(std::move(patch_fd).value());
  if (!reader) return Err(std::move(reader).error());

  // Nothing is created or truncated until the whole bzip2 stream has been
  // decoded and verified, so the new path may name either input.
  Bytes rebuilt;
  BZ_TRY(apply_patch(*old, *reader, rebuilt));
  return write_whole_file(new_path, rebuilt);
}

}  // namespace bzdelta
