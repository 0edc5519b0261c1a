#include "progress_bar.h"

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>

#include "common/platform/platform.h"
#include "console.h"

namespace bzdelta::cli {
namespace {

int terminal_width(int fd) { return terminal_columns(fd).value_or(80); }

void write_fully(int fd, const std::string& text) {
  bzdelta::ByteView left(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  // A write may take only part of the text, so the loop goes on with the rest.
  while (!left.empty()) {
    auto n = bzdelta::platform::write_some(fd, left);
    if (!n || *n == 0) return;  // a display that cannot be written is not an error
    left = left.subspan(*n);
  }
}

}  // namespace

std::string format_size(std::uint64_t bytes) {
  char buf[32];
  if (bytes < 1024) {
    std::snprintf(buf, sizeof buf, "%" PRIu64 " B", bytes);
    return buf;
  }
  // Three significant digits: 4.50 MiB, 45.0 MiB, 450 MiB. The digits are
  // chosen on the value as rounded, so that 9.999 KiB reads "10.0 KiB" and
  // 1023.9 KiB "1.00 MiB", never "10.00 KiB" or "1024 KiB".
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  constexpr int kLastUnit = 5;
  // bytes * 100 can exceed 64 bits, hence the 128-bit arithmetic.
  __extension__ typedef unsigned __int128 Wide;
  for (int unit = 0;; ++unit) {
    const Wide scale = Wide{1} << (10 * (unit + 1));
    // `bytes` in units of 10^-decimals of the unit, rounded half up.
    auto scaled = [&](unsigned factor) {
      // For 1536 bytes and factor 100 this is (153600 + 512) / 1024 = 150, printed as "1.50 KiB".
      return static_cast<std::uint64_t>((Wide{bytes} * factor + scale / 2) / scale);
    };
    if (const std::uint64_t hundredths = scaled(100); hundredths < 1000) {
      std::snprintf(buf, sizeof buf, "%" PRIu64 ".%02" PRIu64 " %s", hundredths / 100,
                    hundredths % 100, kUnits[unit]);
      return buf;
    }
    if (const std::uint64_t tenths = scaled(10); tenths < 1000) {
      std::snprintf(buf, sizeof buf, "%" PRIu64 ".%" PRIu64 " %s", tenths / 10, tenths % 10,
                    kUnits[unit]);
      return buf;
    }
    if (const std::uint64_t whole = scaled(1); whole < 1024 || unit == kLastUnit) {
      std::snprintf(buf, sizeof buf, "%" PRIu64 " %s", whole, kUnits[unit]);
      return buf;
    }
  }
}

std::string format_duration(std::chrono::steady_clock::duration d) {
  // Rounded like format_size: the form is chosen on the value as printed,
  // so that 9.999 s reads "10.0 s" and 59.96 s "1 min 00 s".
  const std::int64_t ns =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  // Tests the remainder instead of adding half a unit to ns, which could overflow for a huge
  // duration.
  const auto round_to = [ns](std::int64_t unit) { return ns / unit + (ns % unit >= unit / 2); };
  char buf[48];
  if (const std::int64_t centis = round_to(10'000'000); centis < 1000) {
    std::snprintf(buf, sizeof buf, "%" PRId64 ".%02" PRId64 " s", centis / 100, centis % 100);
  } else if (const std::int64_t tenths = round_to(100'000'000); tenths < 600) {
    std::snprintf(buf, sizeof buf, "%" PRId64 ".%" PRId64 " s", tenths / 10, tenths % 10);
  } else {
    // Reached only from 59.95 s up, which rounds to 60, so the minutes are never 0.
    const std::int64_t seconds = round_to(1'000'000'000);
    std::snprintf(buf, sizeof buf, "%" PRId64 " min %02" PRId64 " s", seconds / 60, seconds % 60);
  }
  return buf;
}

std::string render_progress_line(const ProgressState& state,
                                 std::chrono::steady_clock::duration elapsed, int width) {
  width = std::max(width, 40);
  char label[16];
  std::snprintf(label, sizeof label, "%-9s ", state.label);
  std::string line = label;
  const std::string time = format_duration(elapsed);
  if (!state.has_units) {
    line += state.finished ? "done  " : "...   ";
    line += time;
    return line;
  }

  if (!state.total_known && !state.finished) {
    line += format_size(state.done) + "  " + time;
    return line;
  }

  const std::uint64_t done = std::min(state.done, state.total);
  const double fraction =
      state.total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(state.total);
  char percent[8];
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100.0));
  const std::string sizes =
      state.in_bytes ? "  " + format_size(done) + " / " + format_size(state.total) : std::string();
  const std::string tail = std::string(" ") + percent + sizes + "  " + time;

  // The bar takes what is left of the line, within reason.
  const int room = width - 1 - static_cast<int>(line.size() + tail.size()) - 2;
  const int bar = std::clamp(room, 10, 50);
  const int filled = static_cast<int>(fraction * bar);
  line += '[';
  line.append(static_cast<std::size_t>(filled), '#');
  line.append(static_cast<std::size_t>(bar - filled), '.');
  line += ']';
  line += tail;
  return line;
}

ProgressBar::ProgressBar(int fd)
    : fd_(fd), width_(terminal_width(fd)), phase_start_(std::chrono::steady_clock::now()) {
  try {
    // Started in the body, after all members are initialised, because run() uses them at once.
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    // Without a thread the lines are still drawn at each update.
  }
}

void ProgressBar::update(ProgressPhase phase, std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  const char* label = phase_name(phase);
  if (!started_phase_ || label != state_.label) {
    // The line of the phase before stays on the screen, drawn as complete.
    if (state_.has_units) state_.done = state_.total;
    state_.finished = true;
    draw(true);
    // Indexing has units when the engine counts its stages (total > 0).
    const bool sorting = phase == ProgressPhase::kSorting;
    state_ = ProgressState{label, !sorting || total > 0, false, 0, 0, !sorting};
    phase_start_ = std::chrono::steady_clock::now();
    started_phase_ = true;
  }
  state_.done = done;
  state_.total = total;
  // A patch counts towards a total of 0 while its new file's size is not
  // known.
  state_.total_known = phase != ProgressPhase::kApplying || total > 0;
  if (!thread_.joinable()) draw(false);
}

void ProgressBar::finish(bool succeeded) {
  {
    std::lock_guard lock(mu_);
    if (finished_) return;
    // Set under the lock so that run() cannot miss it between testing stop_ and starting to wait.
    stop_ = true;
  }
  cv_.notify_all();
  // Joined with mu_ released, because run() must retake it to leave its wait.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  if (succeeded) {
    if (state_.has_units) state_.done = state_.total;
    state_.finished = true;
  }
  draw(true);
  finished_ = true;
}

void ProgressBar::run() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    draw(false);
    // Releases mu_ while waiting, which lets update() in; an early wake-up merely redraws sooner.
    cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

void ProgressBar::draw(bool end_line) {
  const auto elapsed = std::chrono::steady_clock::now() - phase_start_;
  std::string text(1, '\r');
  text += render_progress_line(state_, elapsed, width_);
  // Erases to the end of the line, clearing what a longer previous text left behind.
  text += "\033[K";
  if (end_line) text += '\n';
  write_fully(fd_, text);
}

}  // namespace bzdelta::cli
