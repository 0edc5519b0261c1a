/*
 * Stacks readers over a patch held in memory, the raw bytes at the bottom, an optional progress
 * counter above them and the bzip2 decoder on top, from which apply_patch pulls.
 */
#include "patch/patch_memory.h"

#include <memory>
#include <new>

#include "common/stream_adapters.h"
#include "patch/apply_patch.h"
#include "bzip2/reader.h"

namespace bzdelta {

IoResult<Bytes> patch_bytes(ByteView old, ByteView patch, const PatchOptions& options) {
  std::unique_ptr<ByteReader> source(new (std::nothrow) MemoryReader(patch));
  if (source && options.progress) {
    source.reset(new (std::nothrow) ProgressReader(std::move(source), &options.progress,
                                                   ProgressPhase::kApplying, patch.size()));
  }
  // One test covers both nothrow allocations, since a null MemoryReader also skips the wrapping.
  if (!source) return Err(IoError::out_of_memory());
  auto reader = Bzip2Reader::create(std::move(source));
  if (!reader) return Err(std::move(reader).error());

  Bytes rebuilt;
  BZ_TRY(apply_patch(old, *reader, rebuilt));
  return rebuilt;
}

}  // namespace bzdelta
