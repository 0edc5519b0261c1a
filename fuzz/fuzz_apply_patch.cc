// apply_patch on arbitrary patch streams, compared with an independent
// reference decoder.
//
// Input: byte 0 picks the reader's short-read size (low 4 bits, 0 = no
// limit) and how often a read is interrupted (high 4 bits, 0 = never); bytes
// 1-2 give the old data's length (little-endian, cut to what is there); then
// the old data; the rest is the patch stream. Whatever the input, the engine
// must give the reference's error text, or succeed with the reference's
// bytes, and its buffer must stay within a small multiple of what arrived;
// the same with the mapped buffer that the patch operation uses.
#include <cstddef>
#include <cstdint>

#include "common/growable_bytes.h"
#include "fuzz/fuzz_support.h"
#include "patch/apply_patch.h"

using namespace bzdelta;
using namespace bzdelta::fuzz;

// The stream comes from memory, so the output can never exceed the input;
// the cap still guards against a reader that loops.
constexpr std::size_t kOutputCap = std::size_t{64} << 20;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputCursor in(data, size);
  std::uint8_t mode = in.byte();
  std::size_t old_len = in.u16();
  ByteView old = in.take(old_len);
  ByteView stream = in.rest();

  MemoryReader memory(stream, mode & 0x0F, mode >> 4);
  CappedReader reader(memory, kOutputCap);
  Bytes out;
  IoResult<void> got = apply_patch(old, reader, out);

  Expected want = reference_apply(old, stream, std::nullopt);
  check(describe(got) == describe(want.error), "result differs from the reference",
        describe(got) + " vs " + describe(want.error));
  if (got) check(out == want.output, "rebuilt bytes differ from the reference");
  check(out.capacity() <= 2 * memory.consumed() + (std::size_t{1} << 20),
        "buffer grew beyond what arrived");

  MemoryReader memory2(stream, mode & 0x0F, mode >> 4);
  CappedReader reader2(memory2, kOutputCap);
  GrowableBytes mapped;
  IoResult<void> got2 = apply_patch(old, reader2, mapped);
  check(describe(got2) == describe(got), "the mapped buffer gives another result",
        describe(got2) + " vs " + describe(got));
  if (got2)
    check(mapped.view().size() == out.size() && std::equal(out.begin(), out.end(), mapped.data()),
          "the mapped buffer holds other bytes");
  check(mapped.capacity() <= 2 * memory2.consumed() + (std::size_t{1} << 20),
        "mapped buffer grew beyond what arrived");
  return 0;
}
