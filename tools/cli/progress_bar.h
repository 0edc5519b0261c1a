// The command-line tool's progress display: one line per phase on a
// terminal, redrawn in place by a thread of its own.
#pragma once

#include <bzdelta/progress.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace bzdelta::cli {

// "512 B", "12.3 KiB", "4.50 MiB", "1.20 GiB": below 1024 bytes exact,
// above three significant digits of the value as rounded (1023.9 KiB is
// "1.00 MiB"), in units up to EiB.
std::string format_size(std::uint64_t bytes);

// "0.82 s", "12.3 s", "2 min 05 s", rounded to what is shown (59.96 s is
// "1 min 00 s"); a negative duration is "0.00 s".
std::string format_duration(std::chrono::steady_clock::duration d);

// The text of one progress line, `width` columns at most (at least 40):
// "scanning  [#########.........]  45%  4.50 MiB / 10.0 MiB  1.2 s".
// Phases without units show their label, "..." or, once finished, "done",
// and the elapsed time; a total not known yet, the bytes done so far:
// "applying  4.50 MiB  1.2 s".
struct ProgressState {
  const char* label = "reading";
  bool has_units = false;
  bool finished = false;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  // Whether the units are bytes, shown beside the percentage (the indexing
  // phase counts its own units: the percentage alone).
  bool in_bytes = true;
  // Whether `total` is known: a patch without a checksum trailer learns its
  // new file's size only at the end, and shows the bytes done so far alone.
  bool total_known = true;
};
std::string render_progress_line(const ProgressState& state,
                                 std::chrono::steady_clock::duration elapsed, int width);

// Draws the state of a running operation on the terminal `fd`, ten times a
// second. Each phase keeps its line: when the next phase begins, the line of
// the previous one is drawn once more as finished and left on the screen.
// update() may be called from any thread. Drawing starts at construction
// and ends with finish(), which leaves the last line on the screen, drawn
// as complete when the operation succeeded.
class ProgressBar {
 public:
  explicit ProgressBar(int fd);
  ~ProgressBar() { finish(false); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(ProgressPhase phase, std::uint64_t done, std::uint64_t total);
  void finish(bool succeeded);

 private:
  void run();
  // Called with mu_ held.
  void draw(bool end_line);

  int fd_;
  int width_;
  std::chrono::steady_clock::time_point phase_start_;
  std::mutex mu_;
  std::condition_variable cv_;
  ProgressState state_;
  bool started_phase_ = false;
  bool stop_ = false;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace bzdelta::cli
