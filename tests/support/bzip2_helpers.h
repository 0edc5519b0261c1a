// bzip2 streams made and read with libbz2 directly, as the tests' reference
// for what the engine writes and reads.
#pragma once

#include <cstdint>

#include "common/file_io.h"

namespace bzdelta::test {

// The 14-byte bzip2 stream (block size 9) with empty content.
extern const Bytes kEmptyBzip2;

// What serial libbz2 writes for `data` (work factor 30) when, as in
// Bzip2Writer, all input goes in with BZ_RUN and BZ_FINISH comes with none.
// (BZ_FINISH with input pending differs when the input ends exactly as a
// block fills: the last byte then joins that block instead of opening one
// of its own.) Any content, the empty one included; `level` 1..9.
Bytes bzip2(const Bytes& data, int level = 9);

// One bzip2 stream (block size 9) of `head`, then `zeros` zero bytes, then
// `tail`, compressed piece by piece: a few KB that decode to gigabytes.
Bytes bzip2_with_zeros(const Bytes& head, std::uint64_t zeros, const Bytes& tail = {});

// The content of a single bzip2 stream; fails the test when it is not one
// or when bytes follow it.
Bytes bunzip2(const Bytes& compressed);

}  // namespace bzdelta::test
