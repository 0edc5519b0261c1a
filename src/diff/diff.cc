#include "diff/diff.h"

#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "bzip2/parallel_writer.h"
#include "bzip2/writer.h"
#include "common/call_context.h"
#include "common/file_io.h"
#include "common/growable_bytes.h"
#include "common/mapped_memory.h"
#include "common/platform/platform.h"
#include "common/replace_on_commit.h"
#include "common/stream_adapters.h"
#include "common/thread_pool.h"
#include "diff/memory_budget.h"
#include "diff/pipeline.h"
#include "format/patch_trailer.h"

namespace bzdelta {

namespace {

// The checksum trailer of a pair, its two hashes taken on the pool while
// the patch stream is made.
class TrailerHashes {
 public:
  TrailerHashes(ThreadPool& pool, ByteView old, ByteView neu) : group_(pool) {
    trailer_.old_size = old.size();
    trailer_.new_size = neu.size();
    try {
      group_.run([this, old] { trailer_.old_hash = sha256(old); });
    } catch (const std::bad_alloc&) {
      trailer_.old_hash = sha256(old);
    }
    try {
      group_.run([this, neu] { trailer_.new_hash = sha256(neu); });
    } catch (const std::bad_alloc&) {
      trailer_.new_hash = sha256(neu);
    }
  }
  ~TrailerHashes() { group_.wait(); }
  TrailerHashes(const TrailerHashes&) = delete;
  TrailerHashes& operator=(const TrailerHashes&) = delete;

  // Waits for the hashes.
  TrailerBytes bytes() {
    group_.wait();
    return encode_trailer(trailer_);
  }

 private:
  PatchTrailer trailer_;
  TaskGroup group_;
};

// Appends `trailer` through `fd`, a duplicate of the writer's descriptor:
// the writers write at the file position, which the two share, so after the
// stream it is the stream's end (a pipe or a device included).
IoResult<void> append_trailer(int fd, const TrailerBytes& trailer) {
  return write_all(fd, ByteView(trailer));
}

// How the patch stream is made: by a pipeline of the exact diff, or by the
// bounded-memory scan with its plan.
struct StreamChoice {
  DiffPipeline pipeline = DiffPipeline::kFast;
  std::optional<BoundedPlan> bounded;
};

IoResult<void> write_stream(ByteView old_contents, ByteView new_contents, ByteSink& sink,
                            const DiffOptions& options, const StreamChoice& choice) {
  if (choice.bounded) {
    return write_bounded_patch_stream(old_contents, new_contents, sink, *choice.bounded,
                                      &options.progress);
  }
  return write_patch_stream(old_contents, new_contents, sink, &options.progress, choice.pipeline,
                            options.level);
}

template <typename Writer>
IoResult<void> scan_into(ByteView old_contents, ByteView new_contents, Writer& writer,
                         const DiffOptions& options, const StreamChoice& choice) {
  // The stream holds every byte of the new file and a little more.
  if constexpr (requires { writer.expect_input(std::uint64_t{}); }) {
    writer.expect_input(new_contents.size());
  }
  IoResult<void> result = write_stream(old_contents, new_contents, writer, options, choice);
  if (result) result = writer.finish();
  writer.release();
  return result;
}

// Compresses the patch stream into `out`: the patch file (closed before
// return) or a sink in memory, which the writer owns.
template <typename Out>
IoResult<void> compress_stream(ByteView old_contents, ByteView new_contents, Out out,
                               ThreadPool& pool, const DiffOptions& options,
                               const StreamChoice& choice) {
  const bool parallel =
      options.parallel_compression &&
      (!choice.bounded || choice.bounded->compressor >= kBoundedParallelCompressor);
  if (parallel) {
    const std::size_t budget = choice.bounded ? choice.bounded->compressor / 2 : 0;
    BZDELTA_ASSIGN_OR_RETURN(auto writer,
                             ParallelBzip2Writer::create(std::move(out), pool, budget));
    return scan_into(old_contents, new_contents, *writer, options, choice);
  }
  BZDELTA_ASSIGN_OR_RETURN(auto writer, Bzip2Writer::create(std::move(out)));
  return scan_into(old_contents, new_contents, writer, options, choice);
}

// The bytes of a size, and the same in MiB, for messages.
std::string size_in_words(std::uint64_t bytes) {
  char mib[32];
  std::snprintf(mib, sizeof mib, "%.1f", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return std::to_string(bytes) + " bytes (" + mib + " MiB)";
}

// Chooses how a diff of these sizes is made under the budget `limit` (0:
// none); `held`: bytes of the inputs that the bounded diff would hold in
// memory.
IoResult<StreamChoice> choose_stream(std::uint64_t old_size, std::uint64_t new_size,
                                     std::uint64_t held, std::uint64_t limit,
                                     DiffPipeline pipeline) {
  StreamChoice choice;
  choice.pipeline = pipeline;
  if (limit == 0 || exact_diff_memory(old_size, new_size) <= limit) return choice;
  const BoundedPlan plan = plan_bounded_diff(old_size, held, limit);
  if (plan.stride == 0) {
    return Err(IoError::with_message(IoErrorKind::kOutOfMemory,
                                     "memory limit of " + size_in_words(limit) +
                                         " is too small: this diff needs at least " +
                                         size_in_words(bounded_diff_minimum(old_size, held))));
  }
  choice.bounded = plan;
  return choice;
}

// An input of a diff within a memory budget: mapped where it can be,
// otherwise read whole.
struct BudgetInput {
  FileMapping mapping;
  GrowableBytes bytes;
  ByteView view() const { return mapping.mapped() ? mapping.view() : bytes.view(); }
  std::uint64_t held() const { return mapping.mapped() ? 0 : bytes.view().size(); }
};

}  // namespace

IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path) {
  return diff_files(old_path, new_path, patch_path, DiffOptions{}, DiffPipeline::kFast);
}

IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path, const DiffOptions& options) {
  return diff_files(old_path, new_path, patch_path, options, DiffPipeline::kFast);
}

namespace {

IoResult<void> diff_files_into(const PathString& old_path, const PathString& new_path,
                               const PathString& patch_path, const DiffOptions& options,
                               DiffPipeline pipeline) {
  CallScope call(CallContext{options.threads, options.cancel});
  BZ_RETURN_IF_CANCELLED();
  // Both inputs are read whole before the patch file is touched. The new
  // file is opened only once the old one is open; then the old one is read
  // on the pool while this thread reads the new one, and a failure to read
  // the old file is the one reported when both fail.
  BZDELTA_ASSIGN_OR_RETURN(auto old_file, open_for_reading(old_path));
  ThreadPool& pool = ThreadPool::shared();
  InputFile inputs[] = {InputFile::opened(old_path, old_file.get()), InputFile{new_path, {}}};
  GrowableBytes old_bytes, new_bytes;
  IoResult<void> old_read = IoResult<void>{};
  // Under a memory budget, both files are looked at before they are read:
  // a pair whose exact diff does not fit is mapped instead.
  BudgetInput budget_inputs[2];
  StreamChoice choice;
  choice.pipeline = pipeline;
  bool read_whole = true;
  std::uint64_t limit = options.memory_limit;
  if (limit == 0) {
    // The fallback looks at the sizes alone, the new file's by its path.
    const auto new_status = platform::status(new_path);
    limit = effective_memory_limit(0, reported_size(old_file.get()),
                                   new_status ? new_status->size : 0, platform::physical_memory());
  }
  if (limit != 0) {
    BZDELTA_ASSIGN_OR_RETURN(auto new_file, open_for_reading(new_path));
    inputs[1] = InputFile::opened(new_path, new_file.get());
    const std::uint64_t old_size = reported_size(old_file.get());
    const std::uint64_t new_size = reported_size(new_file.get());
    if (exact_diff_memory(old_size, new_size) > limit) {
      read_whole = false;
      FileDescriptor* files[2] = {&old_file, &new_file};
      for (int i = 0; i < 2; ++i) {
        budget_inputs[i].mapping = FileMapping::map(files[i]->get());
        if (!budget_inputs[i].mapping.mapped()) {
          BZDELTA_TRY(out_of_memory_as_error([&] {
            return read_whole_file(std::move(*files[i]), budget_inputs[i].bytes, &pool);
          }));
        }
        files[i]->reset();
      }
      const ByteView old_view = budget_inputs[0].view();
      const ByteView new_view = budget_inputs[1].view();
      BZDELTA_ASSIGN_OR_RETURN(
          choice,
          choose_stream(old_view.size(), new_view.size(),
                        budget_inputs[0].held() + budget_inputs[1].held(), limit, pipeline));
    } else {
      // Read below as without a budget; the new file again from its path.
      new_file.reset();
      inputs[1] = InputFile{new_path, {}};
    }
  }
  if (read_whole) {
    TaskGroup group(pool);
    group.run([&] {
      old_read = out_of_memory_as_error(
          [&] { return read_whole_file(std::move(old_file), old_bytes, &pool); });
    });
    IoResult<void> new_read = IoResult<void>{};
    if (auto new_file = open_for_reading(new_path)) {
      inputs[1] = InputFile::opened(new_path, new_file->get());
      new_read = read_whole_file(std::move(new_file).value(), new_bytes, &pool);
    } else {
      new_read = Err(std::move(new_file).error());
    }
    group.wait();
    BZDELTA_TRY(std::move(old_read));
    BZDELTA_TRY(std::move(new_read));
  }
  const ByteView old_contents = read_whole ? old_bytes.view() : budget_inputs[0].view();
  const ByteView new_contents = read_whole ? new_bytes.view() : budget_inputs[1].view();
  BZ_RETURN_IF_CANCELLED();

  // A patch path that names an input, and any patch path of an atomic diff
  // that a file can replace, is replaced only once the whole patch is
  // written: the writer gets a descriptor of a temporary file beside it,
  // which the ReplacingOutput removes on any failure (a cancellation
  // included). Any other patch path is created or truncated and written in
  // place. Either way nothing reaches the patch path before the inputs have
  // been read; only the atomic diff leaves it untouched through the
  // indexing and the scan too.
  std::optional<ReplacingOutput> replacing;
  FileDescriptor file;
  if (names_an_input(patch_path, inputs) || (options.atomic && can_be_replaced(patch_path))) {
    BZDELTA_ASSIGN_OR_RETURN(auto created, ReplacingOutput::create(patch_path));
    replacing.emplace(std::move(created));
    BZDELTA_ASSIGN_OR_RETURN(auto duplicate, replacing->duplicate());
    file = std::move(duplicate);
  } else {
    BZDELTA_ASSIGN_OR_RETURN(auto opened, open_for_writing(patch_path));
    file = std::move(opened);
  }
  // The writer closes its descriptor when done; the trailer goes through a
  // second one.
  std::optional<TrailerHashes> hashes;
  FileDescriptor trailer_file;
  if (options.checksum) {
    BZDELTA_ASSIGN_OR_RETURN(int fd, platform::duplicate(file.get()));
    trailer_file = FileDescriptor(fd);
    hashes.emplace(pool, old_contents, new_contents);
  }
  IoResult<void> written =
      compress_stream(old_contents, new_contents, std::move(file), pool, options, choice);
  if (written && hashes) written = append_trailer(trailer_file.get(), hashes->bytes());
  trailer_file.reset();
  if (written && replacing) written = replacing->commit();
  if (written && options.bounded) *options.bounded = choice.bounded.has_value();
  return written;
}

IoResult<Bytes> diff_bytes_into(ByteView old, ByteView neu, const DiffOptions& options,
                                DiffPipeline pipeline) {
  CallScope call(CallContext{options.threads, options.cancel});
  BZ_RETURN_IF_CANCELLED();
  // The inputs are the caller's and, as mapped files are, not counted in
  // the budget: the plan, and the bytes, are those of diff_files.
  const std::uint64_t limit = effective_memory_limit(options.memory_limit, old.size(), neu.size(),
                                                     platform::physical_memory());
  BZDELTA_ASSIGN_OR_RETURN(auto choice, choose_stream(old.size(), neu.size(), 0, limit, pipeline));
  Bytes patch;
  std::optional<TrailerHashes> hashes;
  if (options.checksum) {
    hashes.emplace(ThreadPool::shared(), old, neu);
  }
  {
    std::unique_ptr<ByteSink> out(new (std::nothrow) MemorySink(patch));
    if (!out) return Err(IoError::out_of_memory());
    BZDELTA_TRY(compress_stream(old, neu, std::move(out), ThreadPool::shared(), options, choice));
  }
  if (options.bounded) *options.bounded = choice.bounded.has_value();
  if (hashes) {
    const TrailerBytes trailer = hashes->bytes();
    patch.insert(patch.end(), trailer.begin(), trailer.end());
  }
  return patch;
}

}  // namespace

IoResult<void> diff_files(const PathString& old_path, const PathString& new_path,
                          const PathString& patch_path, const DiffOptions& options,
                          DiffPipeline pipeline) {
  return out_of_memory_as_error(
      [&] { return diff_files_into(old_path, new_path, patch_path, options, pipeline); });
}

IoResult<Bytes> diff_bytes(ByteView old, ByteView neu, const DiffOptions& options) {
  return diff_bytes(old, neu, options, DiffPipeline::kFast);
}

IoResult<Bytes> diff_bytes(ByteView old, ByteView neu, const DiffOptions& options,
                           DiffPipeline pipeline) {
  return out_of_memory_as_error([&] { return diff_bytes_into(old, neu, options, pipeline); });
}

}  // namespace bzdelta
