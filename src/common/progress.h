// The engine's side of <bzdelta/progress.h>: the rate limiter that the
// diff and patch operations report their progress through.
#pragma once

#include <bzdelta/progress.h>

#include <cstdint>

namespace bzdelta {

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
