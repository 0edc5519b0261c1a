// A byte buffer for large outputs that are built by appending: the new file
// and the decoded blocks of a patch stream.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>

namespace bzdelta {

// Owns a block of memory with a size and a capacity, like a vector of bytes,
// but growing never fills new bytes with zeros and never copies: the block
// is an anonymous mapping that the kernel grows by moving page tables. Pages
// that were never written take no memory. Move-only.
class GrowableBytes {
 public:
  GrowableBytes() = default;
  GrowableBytes(GrowableBytes&& other) noexcept;
  GrowableBytes& operator=(GrowableBytes&& other) noexcept;
  GrowableBytes(const GrowableBytes&) = delete;
  GrowableBytes& operator=(const GrowableBytes&) = delete;
  ~GrowableBytes() { release(); }

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  ByteView view() const { return ByteView(data_, size_); }

  // Makes the capacity at least `capacity` bytes (rounded up to whole
  // pages), keeping the contents; the bytes past size() are unspecified,
  // but those never written since the memory was mapped read as zeros.
  // False, with nothing changed, when the memory cannot be had.
  bool reserve(std::size_t capacity);
  // Asks the kernel to back bytes [from, to) of the capacity with memory
  // now rather than page by page on first write, so that several threads
  // can share that work. Only a hint: nothing changes when it fails.
  void prefault(std::size_t from, std::size_t to);
  // Sets the size, at most capacity(); bytes are neither filled nor moved.
  void set_size(std::size_t size) { size_ = size; }
  // Keeps the first `size` bytes (at most size()) and gives the pages past
  // them back to the system; the capacity shrinks to whole pages.
  void shrink(std::size_t size);
  // Frees the memory; size and capacity become 0.
  void release();

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace bzdelta
