#include "diff/diff.h"

#include <new>
#include <utility>

#include "common/file_io.h"
#include "common/growable_bytes.h"
#include "common/thread_pool.h"
#include "diff/bzip2_writer.h"
#include "diff/match_scan.h"
#include "diff/parallel_bzip2_writer.h"

namespace bzdelta {

namespace {

template <typename Writer>
IoResult<void> scan_into(ByteView old_contents, ByteView new_contents, Writer& writer,
                         const DiffOptions& options) {
  // The stream holds every byte of the new file and a little more.
  if constexpr (requires { writer.expect_input(std::uint64_t{}); }) {
    writer.expect_input(new_contents.size());
  }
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
  // path may name either input. The new file is opened only once the old
  // one is open; then the old one is read on the pool while this thread
  // reads the new one, and a failure to read the old file is the one
  // reported when both fail.
  auto old_file = open_for_reading(old_path);
  if (!old_file) return Err(std::move(old_file).error());
  ThreadPool* shared_pool = nullptr;
  try {
    shared_pool = &ThreadPool::shared();
  } catch (const std::bad_alloc&) {
    return Err(IoError::out_of_memory());
  }
  ThreadPool& pool = *shared_pool;
  GrowableBytes old_bytes, new_bytes;
  IoResult<void> old_read = IoResult<void>{};
  try {
    TaskGroup group(pool);
    group.run([&] {
      try {
        old_read = read_whole_file(std::move(old_file).value(), old_bytes, &pool);
      } catch (const std::bad_alloc&) {
        old_read = Err(IoError::out_of_memory());
      }
    });
    IoResult<void> new_read = read_whole_file(new_path, new_bytes, &pool);
    group.wait();
    BZ_TRY(std::move(old_read));
    BZ_TRY(std::move(new_read));
  } catch (const std::bad_alloc&) {
    return Err(IoError::out_of_memory());
  }
  const ByteView old_contents = old_bytes.view();
  const ByteView new_contents = new_bytes.view();

  auto file = open_for_writing(patch_path);
  if (!file) return Err(std::move(file).error());
  if (options.parallel_compression && pool.size() > 1) {
    auto writer = ParallelBzip2Writer::create(std::move(file).value());
    if (!writer) return Err(std::move(writer).error());
    return scan_into(old_contents, new_contents, **writer, options);
  }
  auto writer = Bzip2Writer::create(std::move(file).value());
  if (!writer) return Err(std::move(writer).error());
  return scan_into(old_contents, new_contents, *writer, options);
}

}  // namespace bzdelta
