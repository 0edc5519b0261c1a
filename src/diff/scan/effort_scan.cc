#include "diff/scan/effort_scan.h"

#include <algorithm>
#include <memory>
#include <new>

#include "bzip2/writer.h"

namespace bzdelta {

namespace {

// In the order they are tried. The second pays on most pairs (adjacent
// releases and distant ones), the third on pairs far apart, where fewer,
// longer entries leave more to the extra bytes but save more in control
// records. Others measured, margin 16 alone and margin 2 with a least
// length of 32, never wrote the smallest patch.
constexpr ScanEffort kCandidates[] = {
    {.margin = 8, .min_len = 0, .lookahead = 0, .reach = 1},
    {.margin = 8, .min_len = 16, .lookahead = 8, .reach = 16},
    {.margin = 4, .min_len = 24, .lookahead = 8, .reach = 16},
};

// Counts the compressed bytes and drops them.
class CountingSink final : public ByteSink {
 public:
  explicit CountingSink(std::uint64_t& count) : count_(count) {}
  IoResult<void> write(ByteView bytes) override {
    count_ += bytes.size();
    return {};
  }

 private:
  std::uint64_t& count_;
};

}  // namespace

IoResult<std::uint64_t> compressed_size(const std::function<IoResult<void>(ByteSink&)>& scan) {
  std::uint64_t count = 0;
  std::unique_ptr<ByteSink> out(new (std::nothrow) CountingSink(count));
  if (!out) return Err(IoError::out_of_memory());
  BZDELTA_ASSIGN_OR_RETURN(auto writer, Bzip2Writer::create(std::move(out)));
  BZDELTA_TRY(scan(writer));
  BZDELTA_TRY(writer.finish());
  return count;
}

std::span<const ScanEffort> level_candidates(unsigned level) {
  const std::size_t count = std::clamp<std::size_t>(level, 1, std::size(kCandidates));
  return std::span<const ScanEffort>(kCandidates, count);
}

}  // namespace bzdelta
