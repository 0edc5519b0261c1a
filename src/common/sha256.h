// SHA-256 (FIPS 180-4), computed here: with the x86 SHA extensions when the
// CPU has them (checked once, at run time), otherwise by the portable rounds.
// Both give the same digest for every input; tests compare them.
#pragma once

#include <bzdelta/bytes.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace bzdelta {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  // Which compression function runs the blocks.
  enum class Engine {
    kBest,      // the accelerated one when the CPU has it, else portable
    kPortable,  // plain C++ everywhere
  };

  explicit Sha256(Engine engine = Engine::kBest);

  void update(ByteView data);
  // The digest of everything given to update(); the object is then spent
  // (call reset() to start again).
  Sha256Digest finish();
  void reset();

  // Whether this CPU runs the accelerated compression function.
  static bool accelerated();

  using Compress = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

 private:
  Compress compress_;
  std::uint32_t state_[8];
  std::uint8_t buffer_[64];
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes given so far
};

// The digest of `data` in one call.
Sha256Digest sha256(ByteView data, Sha256::Engine engine = Sha256::Engine::kBest);

}  // namespace bzdelta
