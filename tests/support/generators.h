// Inputs shared by the native tests: repetitive data and edited copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/file_io.h"

namespace bzdelta::test {

// A small seeded generator (xorshift64); `x` must not be zero.
struct Rng {
  std::uint64_t x;
  std::uint64_t next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
};

// `n` bytes repeating `unit`.
Bytes periodic(std::size_t n, const std::string& unit);

// `old` with scattered substitutions, insertions, deletions and block moves,
// the kinds of change a new build of a file brings.
Bytes edited_with_moves(const Bytes& old, std::uint64_t seed, int edits);

// Flips, inserts and deletes a few bytes every `every` bytes.
Bytes edited_every(Bytes b, std::size_t every, std::uint64_t seed);

// Scattered edits: replacements, inserts and deletes at pseudo-random places.
Bytes edited_scattered(Bytes b, std::uint64_t seed, int edits);

// Binary-like data: random stretches with many `fill` bytes between runs of
// `fill`, mostly short, some hundreds long.
Bytes binary_like(std::size_t n, std::uint64_t seed, std::uint8_t fill);

}  // namespace bzdelta::test
