// A bzip2 block encoder that writes exactly libbz2's bits, for the blocks
// libbz2 sorts slowly.
//
// libbz2 sorts a block's rotations by comparing them, up to a budget, and
// then by prefix doubling; on a block of long repeats (the run-length
// coded zeros of a diff between files that barely differ) both take tens
// of steps per byte: about 0.35 s for a block of 45 MB of zeros. This
// encoder sorts the rotations by induced sorting instead, in time linear in
// the block whatever it holds, and does everything else as libbz2's
// compressor does: the same initial run-length coding, move-to-front and
// zero-run coding, the same choice of coding tables over the same four
// passes, the same Huffman code lengths, the same bit layout. Since the
// sorted order of distinct rotations is unique, the stream is libbz2's own
// byte for byte; a block whose rotations are not all distinct (a block that
// repeats one string exactly) is left to libbz2, whose order among equal
// rotations is its own.
#pragma once

#include <bzdelta/bytes.h>

#include <optional>

#include "common/packed_bytes.h"

namespace bzdelta::bzip2 {

// The stream that libbz2 writes, with this project's settings (format.h),
// for `input` when that input makes exactly one block: the header, the
// block, the end of stream. Nothing when the input is empty, would take
// more than one block, or repeats one string exactly. May throw
// std::bad_alloc.
std::optional<Bytes> encode_one_block(const PackedBytes& input);

}  // namespace bzdelta::bzip2
