#include "diff/diff.h"

#include <utility>

#include "common/file_io.h"
#include "diff/bzip2_writer.h"
#include "diff/match_scan.h"
#include "diff/parallel_bzip2_writer.h"

namespace bzdelta {

namespace {

template <typename Writer>
IoResult<void> scan_into(const Bytes& old_contents, const Bytes& new_contents, Writer& writer,
                         const DiffOptions& options) {
  IoResult<void> result = write_patch_stream(old_contents, new_contents, writer, &options.progress, options.pipeline);
  if (result) result = writer.finish();
  writer.release();
  return result;
}

}  // namespace

IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path) {
  return diff_files(old_path, new_path, patch_path, DiffOptions{});
}

IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path, const DiffOptions& options) {
  // Both inputs are read whole before the patch file is touched, so the patch
  // path may name either input.
  auto old_contents = read_whole_file(old_path);
  if (!old_contents) return Err(std::move(old_contents).error());
  auto new_contents = read_whole_file(new_path);
  if (!new_contents) return Err(std::move(new_contents).error());

  auto file = open_for_writing(patch_path);
  if (!file) return Err(std::move(file).error());
  if (options.parallel_compression && ThreadPool::shared().size() > 1) {
    auto writer = ParallelBzip2Writer::create(std::move(file).value());
    if (!writer) return Err(std::move(writer).error());
    return scan_into(*old_contents, *new_contents, **writer, options);
  }
  auto writer = Bzip2Writer::create(std::move(file).value());
  if (!writer) return Err(std::move(writer).error());
  return scan_into(*old_contents, *new_contents, *writer, options);
}

}  // namespace bzdelta
