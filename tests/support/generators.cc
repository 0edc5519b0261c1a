/*
 * Produces repetitive or binary-like data and edited copies of given data, all driven by seeds.
 * Some functions draw from a running Rng, where adding, dropping or moving a draw changes
 * everything after it. The others take a block of random bytes up front and index into it, so each
 * edit depends on its own bytes only.
 */
#include "support/generators.h"

#include <algorithm>
#include <cstddef>

#include "support/test_support.h"

namespace bzdelta::test {

// `unit` must not be empty when `n` is above 0. With "abc" and n = 5 the result is "abcab".
Bytes periodic(std::size_t n, const std::string& unit) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(unit[i % unit.size()]);
  return out;
}

Bytes edited_with_moves(const Bytes& old, std::uint64_t seed, int edits) {
  // Setting the low bit keeps the state from being zero, so seeds 2 and 3 give the same edits.
  Rng rng{seed | 1};
  Bytes b = old;
  for (int i = 0; i < edits; ++i) {
    // `at` may equal the size: inserts then append, and the other edits change nothing.
    std::size_t at = rng.below(b.size() + 1);
    switch (rng.below(4)) {
      case 0:
        for (std::size_t j = at; j < std::min(b.size(), at + 1 + rng.below(16)); ++j)
          b[j] = static_cast<std::uint8_t>(b[j] + 1 + rng.below(255));
        break;
      case 1: {
        Bytes ins = test::random_bytes(1 + rng.below(200), rng.next());
        b.insert(b.begin() + at, ins.begin(), ins.end());
        break;
      }
      case 2: b.erase(b.begin() + at, b.begin() + std::min(b.size(), at + rng.below(300))); break;
      case 3: {
        std::size_t len = std::min(b.size() - at, rng.below(2000));
        Bytes block(b.begin() + at, b.begin() + at + len);
        b.erase(b.begin() + at, b.begin() + at + len);
        // The target is drawn after the block is taken out, so it fits the shortened buffer.
        std::size_t to = rng.below(b.size() + 1);
        b.insert(b.begin() + to, block.begin(), block.end());
        break;
      }
    }
  }
  return b;
}

Bytes edited_every(Bytes b, std::size_t every, std::uint64_t seed) {
  const Bytes r = test::random_bytes(b.size() / every + 1, seed);
  Bytes out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const std::uint8_t k = r[i / every];
    // One byte in the middle of each window is edited: with `every` = 100, offsets 50, 150 and so
    // on. The window's random byte picks a change, two added bytes or, with no branch taken, a
    // deletion.
    if (i % every != every / 2) {
      out.push_back(b[i]);
    } else if (k % 3 == 0) {
      out.push_back(static_cast<std::uint8_t>(b[i] ^ 0x5a));
    } else if (k % 3 == 1) {
      out.insert(out.end(), {b[i], k, static_cast<std::uint8_t>(k + 1)});
    }
  }
  return out;
}

Bytes edited_scattered(Bytes b, std::uint64_t seed, int edits) {
  const Bytes r = test::random_bytes(static_cast<std::size_t>(edits) * 16, seed);
  // The emptiness check guards the modulo below, since deletes can use up the buffer.
  for (int e = 0; e < edits && !b.empty(); ++e) {
    // Each edit owns 16 random bytes: three for the place, one for the length, one for the kind,
    // and the remaining 11 as data, hence the cap of 11 on inserts.
    const std::size_t at = (r[16 * e] | r[16 * e + 1] << 8 | r[16 * e + 2] << 16) % b.size();
    const std::size_t len = 1 + r[16 * e + 3] % 12;
    switch (r[16 * e + 4] % 3) {
      case 0:
        for (std::size_t i = at; i < std::min(b.size(), at + len); ++i) b[i] ^= r[16 * e + 5];
        break;
      case 1:
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), r.begin() + 16 * e + 5,
                 r.begin() + 16 * e + 5 + std::min<std::size_t>(len, 11));
        break;
      default:
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                b.begin() + static_cast<std::ptrdiff_t>(std::min(b.size(), at + len)));
    }
  }
  return b;
}

Bytes binary_like(std::size_t n, std::uint64_t seed, std::uint8_t fill) {
  Rng rng{seed};
  Bytes b;
  while (b.size() < n) {
    const std::size_t chunk = 1 + rng.below(200);
    for (std::size_t i = 0; i < chunk && b.size() < n; ++i)
      b.push_back(static_cast<std::uint8_t>(rng.below(4) == 0 ? fill : rng.next() >> 56));
    // A quarter of the runs are drawn from 0 to 599 bytes, the others from 0 to 11.
    const std::size_t run = rng.below(4) == 0 ? rng.below(600) : rng.below(12);
    for (std::size_t i = 0; i < run && b.size() < n; ++i) b.push_back(fill);
  }
  return b;
}

}  // namespace bzdelta::test
