// Progress reports of the diff and patch operations, for callers that show
// how far a long operation has come (the command-line tool's progress bar).
//
// An operation moves through phases in order and reports, for the phase it
// is in, how many units of work are done out of a total. It reports rarely:
// once when a phase begins (done 0), then at most once per `kReportStep`
// units, and once when the phase ends (done == total), so that a report costs
// nothing measurable. Reports come from the thread that called the
// operation, never from a worker thread, and never after it has returned.
#pragma once

#include <cstdint>
#include <functional>

namespace bzdelta {

enum class ProgressPhase {
  kSorting,   // diff: indexing the old file; no units (done and total are 0)
  kScanning,  // diff: bytes of the new file scanned so far, of its length
  kApplying,  // patch: bytes of the patch file consumed, of its size
};

// The callback must not throw; it runs inside the operation.
using ProgressCallback =
    std::function<void(ProgressPhase phase, std::uint64_t done, std::uint64_t total)>;

// A rate limiter around a callback: report() forwards only when `done` has
// moved at least one step past the last report, or reached the total. Cheap
// to call in an inner loop: one comparison when nothing is due.
class ProgressMeter {
 public:
  static constexpr std::uint64_t kReportStep = std::uint64_t{1} << 20;

  ProgressMeter(const ProgressCallback* callback, ProgressPhase phase, std::uint64_t total)
      : callback_(callback && *callback ? callback : nullptr), phase_(phase), total_(total) {
    if (callback_) (*callback_)(phase_, 0, total_);
    next_ = callback_ ? kReportStep : UINT64_MAX;
  }

  void report(std::uint64_t done) {
    if (done < next_ && done < total_) return;
    forward(done);
  }

  // The closing report of the phase, done == total.
  void finish() {
    if (callback_ && last_ != total_) (*callback_)(phase_, total_, total_);
  }

 private:
  void forward(std::uint64_t done) {
    if (!callback_ || done == last_) return;
    if (done > total_) done = total_;
    last_ = done;
    (*callback_)(phase_, done, total_);
    next_ = done + kReportStep;
  }

  const ProgressCallback* callback_;
  ProgressPhase phase_;
  std::uint64_t total_;
  std::uint64_t next_ = UINT64_MAX;
  std::uint64_t last_ = 0;
};

}  // namespace bzdelta
