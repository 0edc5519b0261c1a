#include "patch/patch.h"

#include <memory>
#include <new>
#include <optional>
#include <span>

#include "bzip2/reader.h"
#include "common/call_context.h"
#include "common/file_io.h"
#include "common/growable_bytes.h"
#include "common/mapped_memory.h"
#include "common/platform/platform.h"
#include "common/sha256.h"
#include "common/stream_adapters.h"
#include "common/thread_pool.h"
#include "patch/apply_patch.h"
#include "patch/parallel_apply.h"
#include "patch/trailer_check.h"

namespace bzdelta {

namespace {

// The patch file as the reader's source; with a progress callback, wrapped
// to report the compressed bytes consumed of the file's size.
IoResult<std::unique_ptr<ByteReader>> patch_source(FileDescriptor fd, const PatchOptions& options) {
  const std::uint64_t size = reported_size(fd.get());
  std::unique_ptr<ByteReader> source(new (std::nothrow) FileReader(std::move(fd)));
  if (source && options.progress) {
    source.reset(new (std::nothrow) ProgressReader(std::move(source), &options.progress,
                                                   ProgressPhase::kApplying, size));
  }
  if (!source) return Err(IoError::out_of_memory());
  return source;
}

// Writes the rebuilt file, unless the call was cancelled. A new path that
// names an input (or any a file can replace, for an atomic call) is replaced only once the
// whole new file is written, so no failure leaves that input destroyed; any
// other new path is created or truncated and written in place.
template <class Data>
IoResult<void> write_new_file(const PathString& new_path, std::span<const InputFile> inputs,
                              Data data, bool atomic) {
  BZ_RETURN_IF_CANCELLED();
  if ((atomic && can_be_replaced(new_path)) || names_an_input(new_path, inputs))
    return replace_whole_file(new_path, data);
  return write_whole_file(new_path, data);
}

// Whether the file open as `fd` is a regular file.
bool is_regular(int fd) {
  const auto st = platform::status(fd);
  return st && st->kind == platform::FileKind::kRegular;
}

// The patch file opened before the old file `old_fd` is read, when both are
// regular files (opening and reading them cannot wait on another process);
// an empty descriptor otherwise, or when it cannot be opened now.
FileDescriptor open_early(int old_fd, const PathString& patch_path) {
  if (!is_regular(old_fd)) return {};
  const auto st = platform::status(patch_path);
  if (!st || st->kind != platform::FileKind::kRegular) return {};
  auto opened = open_for_reading(patch_path);
  if (!opened || !is_regular(opened->get())) return {};
  return std::move(*opened);
}

// The atomic patch: the new file is streamed into a temporary file beside
// the target, which is renamed over it only once the whole patch has been
// applied and flushed; on any failure the temporary file is removed.
// `rebuilt` may have been started on `patch_fd` for streaming.
IoResult<void> patch_streaming(ByteView old, FileDescriptor patch_fd, const PathString& new_path,
                               const PatchOptions& options, ThreadPool& pool, bool parallel,
                               InPlacePatch& rebuilt) {
  // With a checksum trailer the old file's size is checked before anything
  // is created, and the new bytes are hashed as they stream: the temporary
  // file replaces the target only when they match.
  BZ_ASSIGN_OR_RETURN(auto trailer, trailer_in_file(patch_fd.get()));
  TrailerCheck check(trailer, old, pool);
  if (!check.old_size_ok()) return Err(old_mismatch_error());
  BZ_ASSIGN_OR_RETURN(auto output, ReplacingOutput::create(new_path));
  // The first write failure is kept and later bytes dropped, so that
  // applying goes on and a fault of the patch stream found later is still
  // the failure reported, as when the new file is written only after the
  // whole patch has been applied.
  struct HashingSink final : ByteSink {
    HashingSink(int fd, bool hashing) : file(fd), hashing(hashing) {}
    IoResult<void> write(ByteView bytes) override {
      size += bytes.size();
      if (hashing) hash.update(bytes);
      return file.write(bytes);
    }
    IoResult<void> rewind() {
      size = 0;
      hash = Sha256();
      return file.rewind();
    }
    DeferringFileSink file;
    bool hashing;
    Sha256 hash;
    std::uint64_t size = 0;
  } sink(output.fd(), check.has_trailer());
  auto finish = [&](IoResult<void> applied) -> IoResult<void> {
    const Sha256Digest digest = sink.hash.finish();
    BZ_TRY(check.finish(std::move(applied), sink.size, digest));
    BZ_TRY(sink.file.written());
    return output.commit();
  };
  if (parallel) {
    if (auto outcome = rebuilt.run(old, patch_fd.get(), &options.progress, pool, &sink))
      return finish(std::move(*outcome));
    BZ_TRY(sink.rewind());
  }
  BZ_ASSIGN_OR_RETURN(auto source, patch_source(std::move(patch_fd), options));
  BZ_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(source)));
  return finish(apply_patch(old, reader, sink));
}

}  // namespace

IoResult<void> patch_files(const PathString& old_path, const PathString& new_path,
                           const PathString& patch_path) {
  return patch_files(old_path, new_path, patch_path, PatchOptions{});
}

IoResult<void> patch_files(const PathString& old_path, const PathString& new_path,
                           const PathString& patch_path, const PatchOptions& options) {
  CallScope call(CallContext{options.threads, options.cancel});
  BZ_RETURN_IF_CANCELLED();
  BZ_ASSIGN_OR_RETURN(auto shared_pool, ThreadPool::try_shared());
  ThreadPool& pool = *shared_pool;
  BZ_ASSIGN_OR_RETURN(auto old_fd, open_for_reading(old_path));
  const InputFile old_input = InputFile::opened(old_path, old_fd.get());

  // When both inputs are regular files, the patch file's blocks start
  // decoding on the pool while the old file is read; otherwise (a pipe
  // may wait for its writer) the old file is read whole and closed before
  // the patch file is opened. Either way a failure to read the old file
  // is the one reported, before anything about the patch file.
  // An atomic patch streams its new file into a temporary file, and maps
  // the old file instead of reading it where it can.
  const bool streaming = options.atomic && can_be_replaced(new_path);
  // On a pool of one thread the blocks are decoded on this thread, one
  // after another: the block decoder still saves the time of libbz2's, and
  // the new file is still rebuilt inside the blocks. Streamed, a single
  // thread keeps the serial reader's few MiB instead.
  const bool parallel = options.parallel_decoding && (pool.size() > 1 || !streaming);
  InPlacePatch rebuilt;
  FileDescriptor patch_fd;
  if (parallel) patch_fd = open_early(old_fd.get(), patch_path);
  if (patch_fd.valid())
    rebuilt.start(patch_fd.get(), reported_size(old_fd.get()), &options.progress, pool, streaming);
  FileMapping old_mapping;
  if (options.atomic) old_mapping = FileMapping::map(old_fd.get());
  GrowableBytes old_bytes;
  if (old_mapping.mapped()) {
    old_fd.reset();
  } else {
    BZ_TRY(read_whole_file(std::move(old_fd), old_bytes, &pool));
  }
  const ByteView old = old_mapping.mapped() ? old_mapping.view() : old_bytes.view();
  BZ_RETURN_IF_CANCELLED();

  if (!patch_fd.valid()) {
    BZ_ASSIGN_OR_RETURN(auto opened, open_for_reading(patch_path));
    patch_fd = std::move(opened);
  }
  if (streaming)
    return patch_streaming(old, std::move(patch_fd), new_path, options, pool, parallel, rebuilt);
  const InputFile inputs[] = {old_input, InputFile::opened(patch_path, patch_fd.get())};
  // With a checksum trailer the old file's size is checked first, its hash
  // is taken on the pool while the patch is applied, and the rebuilt bytes
  // are checked before anything is written.
  BZ_ASSIGN_OR_RETURN(auto trailer, trailer_in_file(patch_fd.get()));
  TrailerCheck check(trailer, old, pool);
  if (!check.old_size_ok()) return Err(old_mismatch_error());

  if (parallel) {
    // Positioned reads leave the descriptor at offset 0 for the serial path.
    if (auto outcome = rebuilt.run(old, patch_fd.get(), &options.progress, pool)) {
      BZ_TRY(check.finish(std::move(*outcome), rebuilt.pieces()));
      return write_new_file(new_path, inputs, rebuilt.pieces(), options.atomic);
    }
  }
  BZ_RETURN_IF_CANCELLED();
  BZ_ASSIGN_OR_RETURN(auto source, patch_source(std::move(patch_fd), options));
  BZ_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(source)));

  // Nothing is created or truncated until the whole bzip2 stream has been
  // decoded and verified.
  GrowableBytes serial_rebuilt;
  IoResult<void> applied = apply_patch(old, reader, serial_rebuilt);
  const ByteView whole[] = {serial_rebuilt.view()};
  BZ_TRY(check.finish(std::move(applied), whole));
  return write_new_file(new_path, inputs, serial_rebuilt.view(), options.atomic);
}

IoResult<Bytes> patch_bytes(ByteView old, ByteView patch, const PatchOptions& options) {
  CallScope call(CallContext{options.threads, options.cancel});
  BZ_RETURN_IF_CANCELLED();
  std::unique_ptr<ByteReader> source(new (std::nothrow) MemoryReader(patch));
  if (source && options.progress) {
    source.reset(new (std::nothrow) ProgressReader(std::move(source), &options.progress,
                                                   ProgressPhase::kApplying, patch.size()));
  }
  if (!source) return Err(IoError::out_of_memory());
  BZ_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(source)));

  BZ_ASSIGN_OR_RETURN(auto trailer, trailer_in(patch));
  std::optional<TrailerCheck> check;
  if (trailer) {
    BZ_ASSIGN_OR_RETURN(auto shared_pool, ThreadPool::try_shared());
    check.emplace(trailer, old, *shared_pool);
    if (!check->old_size_ok()) return Err(old_mismatch_error());
  }
  Bytes rebuilt;
  IoResult<void> applied = apply_patch(old, reader, rebuilt);
  if (check) {
    const ByteView whole[] = {ByteView(rebuilt)};
    applied = check->finish(std::move(applied), whole);
  }
  BZ_TRY(std::move(applied));
  return rebuilt;
}

}  // namespace bzdelta
