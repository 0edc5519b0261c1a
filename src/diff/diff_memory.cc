/*
 * Streams the patch through a bzip2 writer into a growing byte buffer and hands back the first
 * error met.
 */
#include "diff/diff_memory.h"

#include <memory>
#include <new>

#include "common/stream_adapters.h"
#include "diff/bzip2_writer.h"
#include "diff/scan/scan_driver.h"

namespace bzdelta {

IoResult<Bytes> diff_bytes(ByteView old, ByteView neu, const DiffOptions& options) {
  Bytes patch;
  {
    // The nothrow form yields null on failure, so it becomes an error result, not an exception.
    std::unique_ptr<ByteSink> out(new (std::nothrow) MemorySink(patch));
    if (!out) return Err(IoError::out_of_memory());
    auto writer = Bzip2Writer::create(std::move(out));
    if (!writer) return Err(std::move(writer).error());
    BZ_TRY(write_patch_stream(old, neu, *writer, &options.progress, options.pipeline));
    BZ_TRY(writer->finish());
  }
  return patch;
}

}  // namespace bzdelta
