// The engine's side of <bzdelta/progress.h>: the rate limiter that the
// diff and patch operations report their progress through.
#pragma once

#include <bzdelta/progress.h>

#include <cstdint>

#include "common/call_context.h"

namespace bzdelta {

// The total of ProgressPhase::kSorting, whichever way the old file is
// indexed: hundredths of the work.
inline constexpr std::uint64_t kIndexingUnits = 100;

// A rate limiter around a callback: report() forwards only when `done` has
// moved at least one step past the last report, or reached the total. Cheap
// to call in an inner loop: one comparison when nothing is due. At each step
// it also looks at the call's cancellation token (with or without a
// callback), and report() gives false once the call is cancelled: the
// caller then stops with cancelled_error(). A total of 0 may also mean a
// total not known yet: `done` then goes past it, and finish(total) tells it
// at the end.
class ProgressMeter {
 public:
  static constexpr std::uint64_t kReportStep = std::uint64_t{1} << 20;

  // `step`: the units between two reports.
  ProgressMeter(const ProgressCallback* callback, ProgressPhase phase, std::uint64_t total,
                std::uint64_t step = kReportStep)
      : callback_(callback && *callback ? callback : nullptr),
        phase_(phase),
        total_(total),
        step_(step),
        next_(step) {
    if (callback_) (*callback_)(phase_, 0, total_);
  }

  bool report(std::uint64_t done) {
    if (done < next_ && (done < total_ || total_ == 0)) return true;
    return forward(done);
  }

  // The closing report of the phase, done == total.
  void finish() {
    if (callback_ && last_ != total_) (*callback_)(phase_, total_, total_);
    last_ = total_;
  }
  // The same once the total is known for sure: done == total == `total`.
  void finish(std::uint64_t total) {
    if (total != total_) last_ = ~std::uint64_t{0};  // not yet reported of this total
    total_ = total;
    finish();
  }

 private:
  bool forward(std::uint64_t done) {
    if (call_cancelled()) return false;
    if (total_ != 0 && done > total_) done = total_;
    next_ = done + step_;
    if (!callback_ || done == last_) return true;
    last_ = done;
    (*callback_)(phase_, done, total_);
    return true;
  }

  const ProgressCallback* callback_;
  ProgressPhase phase_;
  std::uint64_t total_;
  std::uint64_t step_;
  std::uint64_t next_;
  std::uint64_t last_ = 0;
};

}  // namespace bzdelta
