#include "bzip2/read_window.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "common/growable_bytes.h"
#include "common/platform/platform.h"

namespace bzdelta {

// A stretch of the compressed file in memory, read into chunk by chunk.
// Its bytes never move; it is freed once the window has moved past it and
// the last of those that hold it (the jobs of the blocks lying in it) is
// done.
struct ReadWindow::Stretch {
  explicit Stretch(std::shared_ptr<DecodeBudget> b) : budget(std::move(b)) {}
  ~Stretch() { budget->uncharge(charged); }
  // Appends `n` bytes just written past the end.
  void grow(std::size_t n) {
    bytes.set_size(bytes.size() + n);
    charged += n;
    budget->charge(n);
  }

  std::shared_ptr<DecodeBudget> budget;
  GrowableBytes bytes;  // its capacity is reserved once
  std::size_t charged = 0;
};

ReadWindow::ReadWindow(int fd, std::shared_ptr<DecodeBudget> budget)
    : fd_(fd), budget_(std::move(budget)) {}

ReadWindow::ReadWindow(ByteView source, std::shared_ptr<DecodeBudget> budget)
    : source_(source), budget_(std::move(budget)) {}

ReadWindow::~ReadWindow() = default;

bool ReadWindow::read_more(std::uint64_t keep_from) {
  if (file_ended_) return false;
  if (!stretch_ || stretch_->bytes.capacity() - stretch_->bytes.size() < kReadChunk) {
    const ByteView old = view();
    keep_from = std::clamp(keep_from, base_, base_ + old.size());
    const auto tail = static_cast<std::size_t>(base_ + old.size() - keep_from);
    std::shared_ptr<Stretch> next;
    try {
      next = std::make_shared<Stretch>(budget_);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (!next->bytes.reserve(std::max(kStretchBytes, tail + kReadChunk))) return false;
    if (tail > 0) std::memcpy(next->bytes.data(), old.data() + (keep_from - base_), tail);
    next->grow(tail);
    stretch_ = std::move(next);
    base_ = keep_from;
  }
  GrowableBytes& bytes = stretch_->bytes;
  IoResult<std::size_t> got = std::size_t{0};
  if (fd_ >= 0) {
    got = platform::read_at(fd_, bytes.data() + bytes.size(), kReadChunk, file_offset_);
  } else if (file_offset_ < source_.size()) {
    const std::size_t n = std::min<std::uint64_t>(kReadChunk, source_.size() - file_offset_);
    std::memcpy(bytes.data() + bytes.size(), source_.data() + file_offset_, n);
    got = n;
  }
  if (!got || *got == 0) {
    file_ended_ = true;
    return false;
  }
  stretch_->grow(*got);
  file_offset_ += *got;
  return true;
}

ByteView ReadWindow::view() const { return stretch_ ? stretch_->bytes.view() : ByteView(); }

}  // namespace bzdelta
