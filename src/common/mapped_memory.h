// Large zero-filled arrays (the diff's suffix array and indexes): anonymous
// mappings aligned to 2 MiB, so that a kernel set to back all memory with
// transparent huge pages can do so from the first byte. An array written at
// random all over (a suffix array as it is sorted, a counting sort's
// scatter) may also ask for huge pages: with 4 KiB pages nearly every one of
// its writes misses the TLB. Asking has a price where the kernel compacts
// memory in the fault to find a free huge page, so only such arrays ask.
//
// And read-only mappings of whole files, for an input that is read in place
// instead of copied into memory.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "common/result.h"

namespace bzdelta {

// Whether a large mapping asks the system for huge pages (a hint; without
// transparent huge pages it does nothing).
enum class PageHint { kNone, kHugePages };

// Owns one anonymous mapping. Fresh memory reads as zero. Move-only.
class LargeBuffer {
 public:
  LargeBuffer() = default;
  LargeBuffer(LargeBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  LargeBuffer& operator=(LargeBuffer&& other) noexcept;
  LargeBuffer(const LargeBuffer&) = delete;
  LargeBuffer& operator=(const LargeBuffer&) = delete;
  ~LargeBuffer() { reset(); }

  // At least `bytes` zeroed bytes, aligned to 2 MiB when that large; a size
  // of 0 gives an empty buffer. Fails with "out of memory".
  static IoResult<LargeBuffer> allocate(std::size_t bytes, PageHint hint = PageHint::kNone);

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  void reset();

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// A fixed-size array of trivially copyable T over a LargeBuffer.
template <typename T>
class LargeArray {
 public:
  LargeArray() = default;

  // `count` zeroed elements, or "out of memory".
  static IoResult<LargeArray> allocate(std::size_t count, PageHint hint = PageHint::kNone) {
    if (count > SIZE_MAX / sizeof(T)) return Err(IoError::out_of_memory());
    BZDELTA_ASSIGN_OR_RETURN(auto buffer, LargeBuffer::allocate(count * sizeof(T), hint));
    LargeArray a;
    a.buffer_ = std::move(buffer);
    a.count_ = count;
    return a;
  }

  T* data() const { return static_cast<T*>(buffer_.data()); }
  std::size_t size() const { return count_; }
  T& operator[](std::size_t i) const { return data()[i]; }
  std::span<T> span() const { return {data(), count_}; }
  void reset() {
    buffer_.reset();
    count_ = 0;
  }

 private:
  LargeBuffer buffer_;
  std::size_t count_ = 0;
};

// A regular file mapped read-only and whole. Its pages are the page
// cache's: they are read from the file on first touch and the system may
// drop them again under memory pressure, so they cost no memory of the
// process's own. The mapping stays valid after the file is renamed over or
// unlinked; a file that another process truncates while it is mapped makes
// a later access to the lost pages fault (SIGBUS), as does a read error of
// the device. Move-only.
class FileMapping {
 public:
  FileMapping() = default;
  FileMapping(FileMapping&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  FileMapping& operator=(FileMapping&& other) noexcept;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { reset(); }

  // Maps the file open at `fd` (borrowed; it may be closed afterwards).
  // Nothing is mapped (mapped() is false) when the file is not a regular
  // file, reports a size of 0 (it may still hold bytes, as files of /proc
  // do), or cannot be mapped: the caller then reads it instead.
  static FileMapping map(int fd);

  bool mapped() const { return data_ != nullptr; }
  ByteView view() const { return ByteView(static_cast<const std::uint8_t*>(data_), size_); }
  void reset();

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace bzdelta
