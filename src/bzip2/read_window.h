// The compressed file as the parallel bzip2 reader sees it: the bytes from
// some offset on, read in chunks with positioned reads into stretches of
// memory that never move, so that the blocks lying in a stretch are decoded
// right where they were read.
#pragma once

#include <bzdelta/bytes.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "bzip2/decode_budget.h"

namespace bzdelta {

class ReadWindow {
 public:
  // One stretch of memory; what stretch() gives holds its bytes.
  struct Stretch;

  // The bytes read in one go.
  static constexpr std::size_t kReadChunk = std::size_t{1} << 20;
  // The room of one stretch: enough for the longest block and the chunks
  // read after it.
  static constexpr std::size_t kStretchBytes = std::size_t{8} << 20;

  // Reads the file `fd` (borrowed, not owned) from offset 0, without
  // moving the descriptor's own offset. The bytes of each stretch are
  // charged to `budget` while the stretch lives.
  ReadWindow(int fd, std::shared_ptr<DecodeBudget> budget);
  // The same over bytes in memory (borrowed), copied chunk by chunk as a
  // file's would be read.
  ReadWindow(ByteView source, std::shared_ptr<DecodeBudget> budget);
  ~ReadWindow();
  ReadWindow(const ReadWindow&) = delete;
  ReadWindow& operator=(const ReadWindow&) = delete;

  // Reads another chunk of the file onto the end of view(); false at the
  // file's end or on a read error, and from then on. Once the stretch is
  // full, the bytes from file offset `keep_from` on move to a new one
  // (view() then starts there) with the chunk after them; the old stretch
  // is freed once nothing holds it.
  bool read_more(std::uint64_t keep_from);
  // The bytes in memory, from file offset base() on, in the current
  // stretch; valid until the next read_more() or release().
  ByteView view() const;
  std::uint64_t base() const { return base_; }
  // What keeps the bytes of view() where they are, however the window moves
  // on; empty before the first read.
  std::shared_ptr<Stretch> stretch() const { return stretch_; }
  // Lets go of the current stretch: view() is empty until the next read.
  void release() { stretch_.reset(); }

 private:
  int fd_ = -1;
  ByteView source_;  // read instead of fd_ when fd_ is -1
  std::shared_ptr<DecodeBudget> budget_;
  std::shared_ptr<Stretch> stretch_;
  std::uint64_t base_ = 0;         // file offset of the stretch's first byte
  std::uint64_t file_offset_ = 0;  // of the next chunk to read
  bool file_ended_ = false;
};

}  // namespace bzdelta
