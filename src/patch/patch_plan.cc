#include "patch/patch_plan.h"

#include <utility>

#include "common/call_context.h"
#include "common/platform/platform.h"
#include "common/replace_on_commit.h"

namespace bzdelta {

namespace {

// Whether the file open as `fd` is a regular file.
bool is_regular(int fd) {
  const auto st = platform::status(fd);
  return st && st->kind == platform::FileKind::kRegular;
}

// Whether the file at `path` is a regular file.
bool is_regular(const PathString& path) {
  const auto st = platform::status(path);
  return st && st->kind == platform::FileKind::kRegular;
}

}  // namespace

std::uint64_t parallel_patch_reserve(std::size_t threads) {
  return kLargestDecodedBlock + static_cast<std::uint64_t>(threads) * (std::uint64_t{5} << 20) +
         (std::uint64_t{8} << 20);
}

std::optional<std::uint64_t> budget_decode_limit(std::uint64_t memory_limit, std::size_t threads) {
  if (memory_limit == 0) return std::uint64_t{0};
  const std::uint64_t reserve = parallel_patch_reserve(threads);
  if (memory_limit < reserve + kLeastParallelDecodeLimit) return std::nullopt;
  return memory_limit - reserve;
}

PatchPlan plan_patch(const PatchOptions& options, int old_fd, const PathString& new_path,
                     const PathString& patch_path, std::size_t threads) {
  // A memory budget streams the new file as an atomic call does.
  const bool atomic = options.atomic || options.memory_limit != 0;
  const bool streamed = atomic && can_be_replaced(new_path);
  // On a pool of one thread the blocks are decoded on this thread, one
  // after another: the block decoder still saves the time of libbz2's, and
  // the new file is still rebuilt inside the blocks. Streamed, a single
  // thread keeps the serial reader's few MiB instead, and so does a budget
  // that the parallel reader's blocks in flight would not fit in.
  const std::optional<std::uint64_t> limit = budget_decode_limit(options.memory_limit, threads);
  const bool parallel = options.parallel_decoding && (threads > 1 || !streamed) && limit;
  using Kind = PatchPlan::Kind;
  PatchPlan plan;
  if (streamed) {
    plan.kind = parallel ? Kind::kParallelStreamed : Kind::kSerialStreamed;
  } else {
    plan.kind = parallel ? Kind::kParallelInMemory : Kind::kSerialInMemory;
  }
  plan.decode_early = parallel && is_regular(old_fd) && is_regular(patch_path);
  plan.map_old = atomic;
  if (parallel) plan.decode_limit = *limit;
  return plan;
}

PatchPlan plan_verify(const PatchOptions& options, int old_fd, const PathString& patch_path,
                      std::size_t threads) {
  const std::optional<std::uint64_t> limit = budget_decode_limit(options.memory_limit, threads);
  const bool parallel = options.parallel_decoding && threads > 1 && limit;
  PatchPlan plan;
  plan.kind = parallel ? PatchPlan::Kind::kParallelStreamed : PatchPlan::Kind::kSerialStreamed;
  if (parallel) plan.decode_limit = *limit;
  plan.decode_early = parallel && is_regular(old_fd) && is_regular(patch_path);
  plan.map_old = true;
  return plan;
}

IoResult<void> read_inputs(const PatchPlan& plan, FileDescriptor old_fd,
                           const PathString& patch_path, ThreadPool& pool, PatchInputs& in) {
  in.decode_limit = plan.decode_limit;
  if (plan.decode_early) {
    auto opened = open_for_reading(patch_path);
    if (opened && is_regular(opened->get())) {
      in.patch_fd = std::move(*opened);
      in.early = InPlacePatch::start(in.patch_fd.get(), reported_size(old_fd.get()), pool,
                                     plan.streamed(), plan.decode_limit);
    }
  }
  if (plan.map_old) in.old_mapping = FileMapping::map(old_fd.get());
  if (in.old_mapping.mapped()) {
    old_fd.reset();
  } else {
    BZDELTA_TRY(read_whole_file(std::move(old_fd), in.old_bytes, &pool));
  }
  in.old = in.old_mapping.mapped() ? in.old_mapping.view() : in.old_bytes.view();
  BZ_RETURN_IF_CANCELLED();
  if (!in.patch_fd.valid()) {
    BZDELTA_ASSIGN_OR_RETURN(auto opened, open_for_reading(patch_path));
    in.patch_fd = std::move(opened);
  }
  return {};
}

}  // namespace bzdelta
