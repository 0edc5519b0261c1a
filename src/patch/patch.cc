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
#include "common/replace_on_commit.h"
#include "common/sha256.h"
#include "common/stream_adapters.h"
#include "common/thread_pool.h"
#include "patch/apply_patch.h"
#include "patch/parallel_apply.h"
#include "patch/patch_plan.h"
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
  BZDELTA_ASSIGN_OR_RETURN(auto fd, open_for_reading(path));
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[kChunk]);
  if (!buffer) return Err(IoError::out_of_memory());
  Sha256 hash;
  for (;;) {
    BZDELTA_ASSIGN_OR_RETURN(std::size_t got, read_some(fd.get(), buffer.get(), kChunk));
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
  BZDELTA_TRY(check.finish(std::move(applied), found, size, digest_of(pieces)));
  succeeded(progress, size, check, options);
  return {};
}

// Writes the rebuilt file of an in-memory plan, unless the call was
// cancelled. A new path that names an input is replaced only once the whole
// new file is written, so no failure leaves that input destroyed; any other
// new path is created or truncated and written in place. (An atomic call to
// a path a file can replace streams instead: see plan_patch.)
template <class Data>
IoResult<void> write_new_file(const PathString& new_path, std::span<const InputFile> inputs,
                              Data data) {
  BZ_RETURN_IF_CANCELLED();
  if (names_an_input(new_path, inputs)) return replace_whole_file(new_path, data);
  return write_whole_file(new_path, data);
}

// What a plan is run for, besides its inputs and its trailer check.
struct PatchJob {
  const PatchOptions& options;
  const PathString& new_path;
  const PathString& patch_path;
  InputFile old_input;
  ThreadPool& pool;
};

// The parallel decoding of a parallel plan: the one begun early, or one
// begun now.
InPlacePatch::Decoding decoding_for(PatchInputs& in, ThreadPool& pool, bool streaming) {
  if (in.early) return std::move(in.early);
  return InPlacePatch::start(in.patch_fd.get(), in.old.size(), pool, streaming, in.decode_limit);
}

// The serial end of the in-memory plans. Nothing is created or truncated
// until the whole bzip2 stream has been decoded and verified.
IoResult<void> rebuild_serially(const PatchJob& job, PatchInputs& in, TrailerCheck& check,
                                std::span<const InputFile> inputs, ProgressMeter& progress) {
  BZ_RETURN_IF_CANCELLED();
  BZDELTA_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(in.patch_fd)));
  GrowableBytes rebuilt;
  IoResult<void> applied = apply_patch(in.old, reader, rebuilt, &progress);
  BZDELTA_ASSIGN_OR_RETURN(auto found, trailer_after(reader, applied));
  const ByteView whole[] = {rebuilt.view()};
  BZDELTA_TRY(finish_in_memory(check, std::move(applied), found, whole, progress, job.options));
  return write_new_file(job.new_path, inputs, rebuilt.view());
}

IoResult<void> patch_serial_in_memory(const PatchJob& job, PatchInputs& in, TrailerCheck& check) {
  const InputFile inputs[] = {job.old_input, InputFile::opened(job.patch_path, in.patch_fd.get())};
  ProgressMeter progress = new_bytes_meter(job.options, check);
  return rebuild_serially(job, in, check, inputs, progress);
}

IoResult<void> patch_parallel_in_memory(const PatchJob& job, PatchInputs& in, TrailerCheck& check) {
  const InputFile inputs[] = {job.old_input, InputFile::opened(job.patch_path, in.patch_fd.get())};
  ProgressMeter progress = new_bytes_meter(job.options, check);
  // Positioned reads leave the descriptor at offset 0 for the serial path.
  InPlacePatch rebuilt;
  if (auto outcome = rebuilt.run(decoding_for(in, job.pool, false), in.old, &progress)) {
    BZDELTA_ASSIGN_OR_RETURN(auto found, trailer_after(in.patch_fd.get(), rebuilt, *outcome));
    BZDELTA_TRY(finish_in_memory(check, std::move(*outcome), found, rebuilt.pieces(), progress,
                                 job.options));
    return write_new_file(job.new_path, inputs, rebuilt.pieces());
  }
  return rebuild_serially(job, in, check, inputs, progress);
}

// Where the streamed plans put the new file: a temporary file beside the
// target, renamed over it by finish() only once the whole patch has been
// applied, checked and flushed; on any failure the temporary file is
// removed. The first write failure is kept and later bytes dropped, so that
// applying goes on and a fault of the patch stream found later is still the
// failure reported, as when the new file is written only after the whole
// patch has been applied. With an expected trailer the new bytes are hashed
// as they go by; a trailer found only where the stream ends has the
// temporary file read back.
class StreamedOutput final : public ByteSink {
 public:
  StreamedOutput(ReplacingOutput output, bool hash_bytes)
      : output_(std::move(output)), file_(output_.fd()), hashing_(hash_bytes) {}

  IoResult<void> write(ByteView bytes) override {
    size_ += bytes.size();
    if (hashing_) hash_.update(bytes);
    return file_.write(bytes);
  }
  // Empties the file, for the serial reader to start over.
  IoResult<void> rewind() {
    size_ = 0;
    hash_ = Sha256();
    return file_.rewind();
  }
  // The end of the application, whose outcome is `applied`: checked against
  // what was found after the stream, succeeded(), then the commit.
  IoResult<void> finish(TrailerCheck& check, IoResult<void> applied,
                        const std::optional<TrailerLookup>& found, ProgressMeter& progress,
                        const PatchOptions& options) {
    const TrailerCheck::NewDigest digest = [this]() -> IoResult<Sha256Digest> {
      BZDELTA_TRY(file_.written());
      if (hashing_) return hash_.finish();
      return digest_of_file(output_.temporary_path());
    };
    BZDELTA_TRY(check.finish(std::move(applied), found, size_, digest));
    BZDELTA_TRY(file_.written());
    succeeded(progress, size_, check, options);
    return output_.commit();
  }

 private:
  ReplacingOutput output_;
  DeferringFileSink file_;
  bool hashing_;
  Sha256 hash_;
  std::uint64_t size_ = 0;
};

// The serial end of the streamed plans.
IoResult<void> stream_serially(const PatchJob& job, PatchInputs& in, TrailerCheck& check,
                               StreamedOutput& output, ProgressMeter& progress) {
  BZDELTA_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(in.patch_fd)));
  IoResult<void> applied = apply_patch(in.old, reader, output, &progress);
  BZDELTA_ASSIGN_OR_RETURN(auto found, trailer_after(reader, applied));
  return output.finish(check, std::move(applied), found, progress, job.options);
}

IoResult<void> patch_serial_streamed(const PatchJob& job, PatchInputs& in, TrailerCheck& check) {
  BZDELTA_ASSIGN_OR_RETURN(auto created, ReplacingOutput::create(job.new_path));
  StreamedOutput output(std::move(created), check.expected().has_value());
  ProgressMeter progress = new_bytes_meter(job.options, check);
  return stream_serially(job, in, check, output, progress);
}

IoResult<void> patch_parallel_streamed(const PatchJob& job, PatchInputs& in, TrailerCheck& check) {
  BZDELTA_ASSIGN_OR_RETURN(auto created, ReplacingOutput::create(job.new_path));
  StreamedOutput output(std::move(created), check.expected().has_value());
  ProgressMeter progress = new_bytes_meter(job.options, check);
  InPlacePatch rebuilt;
  if (auto outcome = rebuilt.run(decoding_for(in, job.pool, true), in.old, &progress, &output)) {
    BZDELTA_ASSIGN_OR_RETURN(auto found, trailer_after(in.patch_fd.get(), rebuilt, *outcome));
    return output.finish(check, std::move(*outcome), found, progress, job.options);
  }
  BZDELTA_TRY(output.rewind());
  return stream_serially(job, in, check, output, progress);
}

IoResult<void> patch_files_into(const PathString& old_path, const PathString& new_path,
                                const PathString& patch_path, const PatchOptions& options) {
  CallScope call(CallContext{options.threads, options.cancel});
  BZ_RETURN_IF_CANCELLED();
  ThreadPool& pool = ThreadPool::shared();
  BZDELTA_ASSIGN_OR_RETURN(auto old_fd, open_for_reading(old_path));
  const InputFile old_input = InputFile::opened(old_path, old_fd.get());
  const PatchPlan plan = plan_patch(options, old_fd.get(), new_path, patch_path, pool.size());

  PatchInputs in;
  BZDELTA_TRY(read_inputs(plan, std::move(old_fd), patch_path, pool, in));
  // A trailer expected at the end of the patch file has the old file's
  // size checked before anything is created, and its hash taken on the
  // pool while the patch is applied; the rebuilt bytes are checked against
  // the trailer found where the stream ends before anything is written.
  TrailerCheck check(expected_trailer_in_file(in.patch_fd.get()), in.old, pool);
  if (!check.old_size_ok()) return Err(old_mismatch_error());

  const PatchJob job{options, new_path, patch_path, old_input, pool};
  using Kind = PatchPlan::Kind;
  if (plan.kind == Kind::kParallelStreamed) return patch_parallel_streamed(job, in, check);
  if (plan.kind == Kind::kSerialStreamed) return patch_serial_streamed(job, in, check);
  if (plan.kind == Kind::kParallelInMemory) return patch_parallel_in_memory(job, in, check);
  return patch_serial_in_memory(job, in, check);
}

// What lies at `offset` of a patch in memory, where its stream ended.
std::optional<TrailerLookup> trailer_in(ByteView patch, std::uint64_t offset,
                                        const IoResult<void>& outcome) {
  if (cancelled(outcome)) return std::nullopt;
  const ByteView after = patch.subspan(std::min<std::uint64_t>(offset, patch.size()));
  return find_trailer(after.first(std::min(after.size(), kTrailerSize)));
}

// The new bytes of an application, in pieces, as one buffer.
Bytes joined(std::span<const ByteView> pieces) {
  Bytes bytes;
  bytes.reserve(size_of(pieces));
  for (ByteView piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
  return bytes;
}

// Where a verification puts the new bytes: nowhere. They are counted, and
// hashed for the trailer, which may be found only where the stream ends.
class DroppedOutput final : public ByteSink {
 public:
  IoResult<void> write(ByteView bytes) override {
    size_ += bytes.size();
    hash_.update(bytes);
    return {};
  }
  // Forgets what went by, for the serial reader to start over.
  void rewind() {
    size_ = 0;
    hash_.reset();
  }
  // The end of the application, whose outcome is `applied`: checked against
  // what was found after the stream, then succeeded().
  IoResult<VerifyReport> finish(TrailerCheck& check, IoResult<void> applied,
                                const std::optional<TrailerLookup>& found, ProgressMeter& progress,
                                const PatchOptions& options) {
    const TrailerCheck::NewDigest digest = [this]() -> IoResult<Sha256Digest> {
      return hash_.finish();
    };
    BZDELTA_TRY(check.finish(std::move(applied), found, size_, digest));
    succeeded(progress, size_, check, options);
    VerifyReport report;
    report.new_size = size_;
    report.checked = check.checked();
    return report;
  }

 private:
  Sha256 hash_;
  std::uint64_t size_ = 0;
};

IoResult<VerifyReport> verify_files_into(const PathString& old_path, const PathString& patch_path,
                                         const PatchOptions& options) {
  CallScope call(CallContext{options.threads, options.cancel});
  BZ_RETURN_IF_CANCELLED();
  ThreadPool& pool = ThreadPool::shared();
  BZDELTA_ASSIGN_OR_RETURN(auto old_fd, open_for_reading(old_path));
  const PatchPlan plan = plan_verify(options, old_fd.get(), patch_path, pool.size());
  PatchInputs in;
  BZDELTA_TRY(read_inputs(plan, std::move(old_fd), patch_path, pool, in));
  TrailerCheck check(expected_trailer_in_file(in.patch_fd.get()), in.old, pool);
  if (!check.old_size_ok()) return Err(old_mismatch_error());
  ProgressMeter progress = new_bytes_meter(options, check);
  DroppedOutput output;
  if (plan.kind == PatchPlan::Kind::kParallelStreamed) {
    InPlacePatch rebuilt;
    if (auto outcome = rebuilt.run(decoding_for(in, pool, true), in.old, &progress, &output)) {
      BZDELTA_ASSIGN_OR_RETURN(auto found, trailer_after(in.patch_fd.get(), rebuilt, *outcome));
      return output.finish(check, std::move(*outcome), found, progress, options);
    }
    output.rewind();
  }
  BZDELTA_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(in.patch_fd)));
  IoResult<void> applied = apply_patch(in.old, reader, output, &progress);
  BZDELTA_ASSIGN_OR_RETURN(auto found, trailer_after(reader, applied));
  return output.finish(check, std::move(applied), found, progress, options);
}

IoResult<VerifyReport> verify_bytes_into(ByteView old, ByteView patch,
                                         const PatchOptions& options) {
  CallScope call(CallContext{options.threads, options.cancel});
  BZ_RETURN_IF_CANCELLED();
  ThreadPool& pool = ThreadPool::shared();
  TrailerCheck check(expected_trailer(patch), old, pool);
  if (!check.old_size_ok()) return Err(old_mismatch_error());
  ProgressMeter progress = new_bytes_meter(options, check);
  DroppedOutput output;
  const std::optional<std::uint64_t> limit = budget_decode_limit(options.memory_limit, pool.size());
  if (options.parallel_decoding && pool.size() > 1 && limit) {
    InPlacePatch rebuilt;
    if (auto outcome = rebuilt.run(InPlacePatch::start(patch, old.size(), pool, true, *limit), old,
                                   &progress, &output)) {
      const auto found = trailer_in(patch, rebuilt.stream_end(), *outcome);
      return output.finish(check, std::move(*outcome), found, progress, options);
    }
    output.rewind();
  }
  std::unique_ptr<ByteReader> source(new (std::nothrow) MemoryReader(patch));
  if (!source) return Err(IoError::out_of_memory());
  BZDELTA_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(source)));
  IoResult<void> applied = apply_patch(old, reader, output, &progress);
  BZDELTA_ASSIGN_OR_RETURN(auto found, trailer_after(reader, applied));
  return output.finish(check, std::move(applied), found, progress, options);
}

IoResult<Bytes> patch_bytes_into(ByteView old, ByteView patch, const PatchOptions& options) {
  CallScope call(CallContext{options.threads, options.cancel});
  BZ_RETURN_IF_CANCELLED();
  ThreadPool& pool = ThreadPool::shared();
  const auto expected = expected_trailer(patch);
  TrailerCheck check(expected, old, pool);
  if (!check.old_size_ok()) return Err(old_mismatch_error());
  ProgressMeter progress = new_bytes_meter(options, check);
  // As patch_files rebuilds a new file in memory: inside the blocks of the
  // parallel reader, or, when it gives up, by the serial reader.
  const std::optional<std::uint64_t> limit = budget_decode_limit(options.memory_limit, pool.size());
  if (options.parallel_decoding && limit) {
    InPlacePatch rebuilt;
    if (auto outcome = rebuilt.run(InPlacePatch::start(patch, old.size(), pool, false, *limit), old,
                                   &progress)) {
      const auto found = trailer_in(patch, rebuilt.stream_end(), *outcome);
      BZDELTA_TRY(
          finish_in_memory(check, std::move(*outcome), found, rebuilt.pieces(), progress, options));
      return joined(rebuilt.pieces());
    }
  }
  std::unique_ptr<ByteReader> source(new (std::nothrow) MemoryReader(patch));
  if (!source) return Err(IoError::out_of_memory());
  BZDELTA_ASSIGN_OR_RETURN(auto reader, Bzip2Reader::create(std::move(source)));
  Bytes rebuilt;
  IoResult<void> applied = apply_patch(old, reader, rebuilt, &progress);
  BZDELTA_ASSIGN_OR_RETURN(auto found, trailer_after(reader, applied));
  const ByteView whole[] = {ByteView(rebuilt)};
  BZDELTA_TRY(finish_in_memory(check, std::move(applied), found, whole, progress, options));
  return rebuilt;
}

}  // namespace

IoResult<void> patch_files(const PathString& old_path, const PathString& new_path,
                           const PathString& patch_path) {
  return patch_files(old_path, new_path, patch_path, PatchOptions{});
}

IoResult<void> patch_files(const PathString& old_path, const PathString& new_path,
                           const PathString& patch_path, const PatchOptions& options) {
  return out_of_memory_as_error(
      [&] { return patch_files_into(old_path, new_path, patch_path, options); });
}

IoResult<Bytes> patch_bytes(ByteView old, ByteView patch, const PatchOptions& options) {
  return out_of_memory_as_error([&] { return patch_bytes_into(old, patch, options); });
}

IoResult<VerifyReport> verify_files(const PathString& old_path, const PathString& patch_path,
                                    const PatchOptions& options) {
  return out_of_memory_as_error([&] { return verify_files_into(old_path, patch_path, options); });
}

IoResult<VerifyReport> verify_bytes(ByteView old, ByteView patch, const PatchOptions& options) {
  return out_of_memory_as_error([&] { return verify_bytes_into(old, patch, options); });
}

}  // namespace bzdelta
