#include "patch/patch.h"

#include <algorithm>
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
#include "common/replace_on_commit.h"
#include "common/sha256.h"
#include "common/stream_adapters.h"
#include "common/thread_pool.h"
#include "patch/apply_patch.h"
#include "patch/parallel_apply.h"
#include "patch/trailer_check.h"

namespace bzdelta {

namespace {

bool cancelled(const IoResult<void>& outcome) {
  return !outcome && outcome.error().kind() == IoErrorKind::kCancelled;
}

// Progress of a patch: the new file's bytes rebuilt, of the size the
// expected trailer gives, or of 0 while that size is not known.
ProgressMeter new_bytes_meter(const PatchOptions& options, const TrailerCheck& check) {
  const auto& expected = check.expected();
  return ProgressMeter(&options.progress, ProgressPhase::kApplying,
                       expected ? expected->new_size : 0);
}

// What lies right after the stream that `reader` has read, for `applied`:
// after an application that stopped early, the rest of the stream is
// decoded first, so that the trailer is found whatever stopped it; nullopt
// when the stream's own fault leaves its end unknown, or after a
// cancellation.
IoResult<std::optional<TrailerLookup>> trailer_after(Bzip2Reader& reader,
                                                     const IoResult<void>& applied) {
  if (cancelled(applied)) return std::optional<TrailerLookup>();
  if (!reader.ended()) {
    constexpr std::size_t kChunk = std::size_t{64} << 10;
    std::unique_ptr<std::uint8_t[]> scratch(new (std::nothrow) std::uint8_t[kChunk]);
    if (!scratch) return Err(IoError::out_of_memory());
    while (!reader.ended()) {
      if (reader.failed() || call_cancelled()) return std::optional<TrailerLookup>();
      auto got = reader.read(scratch.get(), kChunk);
      if (!got && !got.error().is_interrupted()) return std::optional<TrailerLookup>();
    }
  }
  // Bytes that already differ from the magic are no trailer: a pipe is not
  // waited on for more.
  TrailerBytes bytes{};
  std::size_t have = 0;
  while (have < bytes.size() &&
         std::equal(bytes.begin(), bytes.begin() + std::min(have, kTrailerMagic.size()),
                    kTrailerMagic.begin())) {
    auto got = reader.read_after_end(bytes.data() + have, bytes.size() - have);
    if (!got) {
      if (got.error().is_interrupted()) continue;
      // Whether a trailer follows cannot be told: a failed application
      // keeps its own failure, a successful one fails with the read's.
      if (!applied) return std::optional<TrailerLookup>();
      return Err(std::move(got).error());
    }
    if (*got == 0) break;
    have += *got;
  }
  return std::optional<TrailerLookup>(find_trailer(ByteView(bytes.data(), have)));
}

// The same after a parallel run that decided `outcome`: it verified the
// stream to its end.
IoResult<std::optional<TrailerLookup>> trailer_after(int patch_fd, const InPlacePatch& rebuilt,
                                                     const IoResult<void>& outcome) {
  if (cancelled(outcome)) return std::optional<TrailerLookup>();
  auto found = trailer_at(patch_fd, rebuilt.stream_end());
  if (!found) {
    if (!outcome) return std::optional<TrailerLookup>();  // as above
    return Err(std::move(found).error());
  }
  return std::optional<TrailerLookup>(*found);
}

// The new bytes of an application, in pieces: their size, and their digest
// for when a trailer asks for it.
std::uint64_t size_of(std::span<const ByteView> pieces) {
  std::uint64_t size = 0;
  for (ByteView piece : pieces) size += piece.size();
  return size;
}

TrailerCheck::NewDigest digest_of(std::span<const ByteView> pieces) {
  return [pieces]() -> IoResult<Sha256Digest> {
    Sha256 hash;
    for (ByteView piece : pieces) hash.update(piece);
    return hash.finish();
  };
}

// The SHA-256 of the file at `path`, read front to back.
IoResult<Sha256Digest> digest_of_file(const PathString& path) {
  BZ_ASSIGN_OR_RETURN(auto fd, open_for_reading(path));
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kChunk]);
  if (!buffer) return Err(IoError::out_of_memory());
  Sha256 hash;
  for (;;) {
    BZ_ASSIGN_OR_RETURN(std::size_t got, read_some(fd.get(), buffer.get(), kChunk));
    if (got == 0) return hash.finish();
    hash.update(ByteView(buffer.get(), got));
  }
}

// A successful patch's last progress report and its report to the caller.
void succeeded(ProgressMeter& progress, std::uint64_t new_size, const TrailerCheck& check,
               const PatchOptions& options) {
  progress.finish(new_size);
  if (options.checked != nullptr) *options.checked = check.checked();
}

// The end of an application that rebuilt the new file in memory, as
// `pieces`: checked against what was found after the stream, then
// succeeded().
IoResult<void> finish_in_memory(TrailerCheck& check, IoResult<void> applied,
                                const std::optional<TrailerLookup>& found,
                                std::span<const ByteView> pieces, ProgressMeter& progress,
                                const PatchOptions& options) {
  const std::uint64_t size = size_of(pieces);
  BZ_TRY(check.finish(std::move(applied), found, size, digest_of(pieces)));
  succeeded(progress, size, check, options);
  return {};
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
// applied, checked and flushed; on any failure the temporary file is
// removed. `rebuilt` may have been started on `patch_fd` for streaming.
IoResult<void> patch_streaming(ByteView old, FileDescriptor patch_fd, const PathString& new_path,
                               const PatchOptions& options, ThreadPool& pool, bool parallel,
                               InPlacePatch& rebuilt, TrailerCheck& check) {
  BZ_ASSIGN_OR_RETURN(auto output, ReplacingOutput::create(new_path));
  // The first write failure is kept and later bytes dropped, so that
  // applying goes on and a fault of the patch stream found later is still
  // the failure reported, as when the new file is written only after the
  // whole patch has been applied. With an expected trailer the new bytes
  // are hashed as they go by; a trailer found only where the stream ends
  // has the temporary file read back.
  struct HashingSink final : ByteSink {
    HashingSink(int fd, bool hash_bytes) : file(fd), hashing(hash_bytes) {}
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
  } sink(output.fd(), check.expected().has_value());
  ProgressMeter progress = new_bytes_meter(options, check);
  const TrailerCheck::NewDigest digest = [&]() -> IoResult<Sha256Digest> {
    BZ_TRY(sink.file.written());
    if (sink.hashing) return sink.hash.finish();
    return digest_of_file(output.temporary_path());
  };
  auto finish = [&](IoResult<void> applied,
                    const std::optional<TrailerLookup>& found) -> IoResult<void> {
    BZ_TRY(check.finish(std::move(applied), found, sink.size, digest));
    BZ_TRY(sink.file.written());
    succeeded(progress, sink.size, check, options);
    return output.commit();
  };
  if (parallel) {
    if (auto outcome = rebuilt.run(old, patch_fd.get(), &progress, pool, &sink)) {
      BZ_ASSIGN_OR_RETURN(auto found, trailer_after(patch_fd.get(), rebuilt, *outcome));
      return finish(std::move(*outcome), found);
    }
    BZ_TRY(sink.rewind());
  }
  BZ_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(patch_fd)));
  IoResult<void> applied = apply_patch(old, reader, sink, &progress);
  BZ_ASSIGN_OR_RETURN(auto found, trailer_after(reader, applied));
  return finish(std::move(applied), found);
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
  if (patch_fd.valid()) rebuilt.start(patch_fd.get(), reported_size(old_fd.get()), pool, streaming);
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
  // A trailer expected at the end of the patch file has the old file's
  // size checked before anything is created, and its hash taken on the
  // pool while the patch is applied; the rebuilt bytes are checked against
  // the trailer found where the stream ends before anything is written.
  TrailerCheck check(expected_trailer_in_file(patch_fd.get()), old, pool);
  if (!check.old_size_ok()) return Err(old_mismatch_error());
  if (streaming)
    return patch_streaming(old, std::move(patch_fd), new_path, options, pool, parallel, rebuilt,
                           check);
  const InputFile inputs[] = {old_input, InputFile::opened(patch_path, patch_fd.get())};
  ProgressMeter progress = new_bytes_meter(options, check);

  if (parallel) {
    // Positioned reads leave the descriptor at offset 0 for the serial path.
    if (auto outcome = rebuilt.run(old, patch_fd.get(), &progress, pool)) {
      BZ_ASSIGN_OR_RETURN(auto found, trailer_after(patch_fd.get(), rebuilt, *outcome));
      BZ_TRY(
          finish_in_memory(check, std::move(*outcome), found, rebuilt.pieces(), progress, options));
      return write_new_file(new_path, inputs, rebuilt.pieces(), options.atomic);
    }
  }
  BZ_RETURN_IF_CANCELLED();
  BZ_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(patch_fd)));

  // Nothing is created or truncated until the whole bzip2 stream has been
  // decoded and verified.
  GrowableBytes serial_rebuilt;
  IoResult<void> applied = apply_patch(old, reader, serial_rebuilt, &progress);
  BZ_ASSIGN_OR_RETURN(auto found, trailer_after(reader, applied));
  const ByteView whole[] = {serial_rebuilt.view()};
  BZ_TRY(finish_in_memory(check, std::move(applied), found, whole, progress, options));
  return write_new_file(new_path, inputs, serial_rebuilt.view(), options.atomic);
}

IoResult<Bytes> patch_bytes(ByteView old, ByteView patch, const PatchOptions& options) {
  CallScope call(CallContext{options.threads, options.cancel});
  BZ_RETURN_IF_CANCELLED();
  std::unique_ptr<ByteReader> source(new (std::nothrow) MemoryReader(patch));
  if (!source) return Err(IoError::out_of_memory());
  BZ_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(source)));

  const auto expected = expected_trailer(patch);
  BZ_ASSIGN_OR_RETURN(auto pool, ThreadPool::try_shared());
  TrailerCheck check(expected, old, *pool);
  if (!check.old_size_ok()) return Err(old_mismatch_error());
  ProgressMeter progress = new_bytes_meter(options, check);
  Bytes rebuilt;
  IoResult<void> applied = apply_patch(old, reader, rebuilt, &progress);
  BZ_ASSIGN_OR_RETURN(auto found, trailer_after(reader, applied));
  const ByteView whole[] = {ByteView(rebuilt)};
  BZ_TRY(finish_in_memory(check, std::move(applied), found, whole, progress, options));
  return rebuilt;
}

}  // namespace bzdelta
