// Progress reports of the diff and patch operations, for callers that show
// how far a long operation has come (the command-line tool's progress bar).
//
// An operation moves through phases in order and reports, for the phase it
// is in, how many units of work are done out of a total. It reports rarely:
// once when a phase begins (done 0), then at most once per 2^20 units (a MiB
// of bytes; for kSorting, at the end of each stage of the sort), and once
// when the phase ends (done == total), so that a report costs nothing
// measurable. Reports come from the thread that called the operation, never
// from a worker thread, and never after it has returned.
#pragma once

#include <cstdint>
#include <functional>

namespace bzdelta {

enum class ProgressPhase {
  kSorting,   // diff: indexing the old file, in hundredths of its work (total
              // 100; 0 when the new file is empty and no index is built)
  kScanning,  // diff: bytes of the new file scanned so far, of its length
  kApplying,  // patch: bytes of the new file rebuilt, of its size (0 while
              // that is not known: see PatchOptions::progress)
  // The bounded-memory diff (DiffOptions::memory_limit), in place of
  // kSorting and kScanning: bytes of the old file indexed, of its length;
  // then bytes of the new file scanned, of its length.
  kBoundedIndexing,
  kBoundedScanning,
};

// The phase's name as progress reports show it ("indexing", "scanning",
// "applying", "bounded-indexing", "bounded-scanning"): the JavaScript
// `phase` and the command-line tool's label.
inline const char* phase_name(ProgressPhase phase) {
  switch (phase) {
    case ProgressPhase::kSorting: return "indexing";
    case ProgressPhase::kScanning: return "scanning";
    case ProgressPhase::kApplying: return "applying";
    case ProgressPhase::kBoundedIndexing: return "bounded-indexing";
    case ProgressPhase::kBoundedScanning: return "bounded-scanning";
  }
  return "working";
}

// The callback must not throw; it runs inside the operation.
using ProgressCallback =
    std::function<void(ProgressPhase phase, std::uint64_t done, std::uint64_t total)>;

}  // namespace bzdelta
