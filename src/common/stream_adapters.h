// Byte readers and sinks over files and memory. The compressing writer and
// the decompressing reader take their container through these, so that the
// same code serves files and buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_stream.h"
#include "common/file_io.h"
#include "common/result.h"

namespace bzdelta {

// Reads an open file front to back; owns the descriptor.
class FileReader final : public ByteReader {
 public:
  explicit FileReader(FileDescriptor fd) : fd_(std::move(fd)) {}
  IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) override {
    return read_some(fd_.get(), dst, size);
  }

 private:
  FileDescriptor fd_;
};

// Writes to an open file; owns the descriptor, which is closed (ignoring a
// close failure) when the sink goes away.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(FileDescriptor fd) : fd_(std::move(fd)) {}
  IoResult<void> write(ByteView bytes) override { return write_all(fd_.get(), bytes); }

 private:
  FileDescriptor fd_;
};

// Writes to an open file (borrowed) and keeps the first failure instead of
// returning it: write() always succeeds, bytes after a failure are
// dropped, and written() tells the failure. For a producer that must run
// to the end whatever becomes of the file, so that a fault it finds later
// is the one reported.
class DeferringFileSink final : public ByteSink {
 public:
  explicit DeferringFileSink(int fd) : fd_(fd) {}
  IoResult<void> write(ByteView bytes) override;
  // Empties the file and forgets a failure, to start over from its
  // beginning.
  IoResult<void> rewind();
  // The first write failure since the start (or rewind()), if any.
  IoResult<void> written() const { return failure_; }

 private:
  int fd_;
  IoResult<void> failure_;
};

// Reads a borrowed buffer, which must outlive the reader.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(ByteView bytes) : bytes_(bytes) {}
  IoResult<std::size_t> read(std::uint8_t* dst, std::size_t size) override;

 private:
  ByteView bytes_;
};

// Appends to a borrowed buffer; a buffer that cannot grow throws
// std::bad_alloc (or std::length_error).
class MemorySink final : public ByteSink {
 public:
  explicit MemorySink(Bytes& out) : out_(out) {}
  IoResult<void> write(ByteView bytes) override;

 private:
  Bytes& out_;
};

}  // namespace bzdelta
