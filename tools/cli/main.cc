// bzdelta: the command-line tool. Makes a patch from two files, rebuilds
// the new file from the old one and a patch, and checks a patch against an
// old file, through the engine directly.
//
// Standard error carries the progress display (only when it is a terminal)
// and failures; standard output carries the closing line with sizes, time
// and the patch's ratio to the new file (left out with --quiet), unless it
// carries the output itself ("-"), when the closing line goes to standard
// error.
#include <bzdelta/bzdelta.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/platform.h"
#include "console.h"
#include "files.h"
#include "progress_bar.h"

#ifndef BZDELTA_VERSION
#define BZDELTA_VERSION "unknown"
#endif

namespace bzdelta::cli {
namespace {

constexpr int kStandardInput = 0;
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kHelp =
    "Usage: bzdelta diff [OPTIONS] OLD NEW PATCH\n"
    "       bzdelta patch [OPTIONS] OLD NEW PATCH\n"
    "       bzdelta verify [OPTIONS] OLD PATCH\n"
    "\n"
    "Makes a compact binary patch from two files, rebuilds a file from its\n"
    "old version and a patch, and checks a patch against an old file.\n"
    "\n"
    "Commands:\n"
    "  diff OLD NEW PATCH    read OLD and NEW, write the patch that turns OLD\n"
    "                        into NEW to PATCH\n"
    "  patch OLD NEW PATCH   read OLD and PATCH, write the rebuilt file to NEW\n"
    "  verify OLD PATCH      check that PATCH applies to OLD and gives the file\n"
    "                        it was made for; nothing is written\n"
    "\n"
    "Options:\n"
    "  -f, --force           overwrite an existing output, even one that is an\n"
    "                        input of the command\n"
    "      --checksum        end the patch with a checksum trailer (sizes and\n"
    "                        SHA-256 of both files), the default\n"
    "      --no-checksum     write the bare patch stream\n"
    "      --memory SIZE     a memory budget (bytes, or with K, M, G, T: 512M,\n"
    "                        2G): a diff whose exact form does not fit runs a\n"
    "                        bounded-memory match finder within it; a patch\n"
    "                        streams its output\n"
    "  -1 .. -9, --best      diff: how hard to look for a small patch; -1, the\n"
    "                        default, is the fastest, --best is -9\n"
    "  -q, --quiet           no progress display and no closing line\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "'-' stands for standard input in place of one input file, and for\n"
    "standard output in place of the output file. Every output file is\n"
    "written to a temporary file beside it and renamed into place when\n"
    "complete. A patch with a checksum trailer is applied only to the old\n"
    "file it was made from, and its result is checked before it is written.\n"
    "SIGINT, SIGTERM and SIGHUP stop the command without leaving a partial\n"
    "output.\n"
    "\n"
    "A progress display is drawn on standard error when it is a terminal.\n"
    "When done, one line with the sizes, the time taken and the patch's size\n"
    "as a share of the new file goes to standard output (to standard error\n"
    "when standard output carries the result).\n"
    "\n"
    "Exit status: 0 on success, 1 when the operation fails (for verify: when\n"
    "the patch does not match), 2 for a usage error, 130, 143 and 129 when\n"
    "stopped by SIGINT, SIGTERM and SIGHUP. Failures are reported on standard\n"
    "error as\n"
    "\"bzdelta: CODE: MESSAGE\", e.g.\n"
    "  bzdelta: GenericFailure: No such file or directory (os error 2)\n";

// Set from the signal handler; the operation sees the token at its steps.
CancelToken g_cancel;
volatile sig_atomic_t g_signal = 0;

extern "C" void on_signal(int signo) {
  g_signal = signo;
  g_cancel.cancel();
}

// The first SIGINT, SIGTERM or SIGHUP cancels; a second one ends the
// process at once.
void install_signal_handlers() { on_stop_signal(on_signal); }

void print_error(std::string_view code, std::string_view message) {
  std::fprintf(stderr, "bzdelta: %.*s: %.*s\n", static_cast<int>(code.size()), code.data(),
               static_cast<int>(message.size()), message.data());
}

int usage_error(const std::string& message) {
  print_error("InvalidArg", message);
  std::fputs("Try 'bzdelta --help' for more information.\n", stderr);
  return kExitUsage;
}

int failure(const std::string& message) {
  print_error("GenericFailure", message);
  return kExitFailure;
}

const char* signal_name(int signo) {
  switch (signo) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
#ifdef SIGHUP
    case SIGHUP: return "SIGHUP";
#endif
  }
  return "a signal";
}

int interrupted() {
  const int signo = g_signal;
  print_error("Cancelled", std::string("interrupted by ") + signal_name(signo));
  return 128 + signo;
}

std::optional<std::uint64_t> file_size(const std::string& path) {
  // A path with a NUL byte names no file.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  const auto st = bzdelta::platform::status(path);
  if (!st) return std::nullopt;
  return st->size;
}

std::string size_text(std::optional<std::uint64_t> size) {
  return size ? format_size(*size) : std::string("?");
}

std::string ratio_text(std::optional<std::uint64_t> patch, std::optional<std::uint64_t> neu) {
  if (!patch || !neu || *neu == 0) return "n/a";
  char buf[32];
  const double percent = 100.0 * static_cast<double>(*patch) / static_cast<double>(*neu);
  std::snprintf(buf, sizeof buf, percent < 0.1 ? "%.3f%%" : "%.2f%%", percent);
  return buf;
}

bool is_stdio(const std::string& path) { return path == "-"; }

enum class Command { kDiff, kPatch, kVerify };

struct Invocation {
  Command command;
  std::string old_path;
  std::string new_path;  // empty for verify
  std::string patch_path;
  bool quiet = false;
  bool force = false;
  bool checksum = true;
  std::uint64_t memory_limit = 0;  // 0: none
  unsigned level = 1;

  // The inputs and the output of the command, by role.
  std::vector<std::pair<const char*, const std::string*>> inputs() const {
    if (command == Command::kDiff) return {{"old file", &old_path}, {"new file", &new_path}};
    return {{"old file", &old_path}, {"patch file", &patch_path}};
  }
  const std::string* output() const {
    if (command == Command::kDiff) return &patch_path;
    if (command == Command::kPatch) return &new_path;
    return nullptr;
  }
};

// The refusals made before any work: an existing output without --force,
// an output that is one of the inputs (by path, or the same file through
// another name, or standard output redirected to it) without --force, and
// standard input named twice.
std::optional<int> refusal(const Invocation& inv) {
  int stdin_uses = 0;
  for (const auto& [role, path] : inv.inputs()) stdin_uses += is_stdio(*path);
  if (stdin_uses > 1) return usage_error("'-' (standard input) can stand for one input only");
  const std::string* out = inv.output();
  if (!out) return std::nullopt;

  // Whether the output destroys an input is the engine's own test
  // (common/file_io.h), asked for one input at a time to name it.
  for (const auto& [role, path] : inv.inputs()) {
    const InputFile input =
        is_stdio(*path) ? InputFile::opened(*path, kStandardInput) : named_input(*path);
    const std::span<const InputFile> one(&input, 1);
    // Standard output holding an input (`> old`) is truncated before the
    // input is read; --force cannot help.
    if (is_stdio(*out)) {
      if (holds_an_input(kStandardOutput, one)) {
        return failure(std::string("standard output is the ") + role +
                       "; write the result elsewhere");
      }
    } else if (!inv.force && names_an_input(*out, one)) {
      return failure("output '" + *out + "' is the " + role +
                     " of the command; use -f (--force) to replace it");
    }
  }
  // A patch is binary: not for the screen.
  if (inv.command == Command::kDiff && is_stdio(*out) && is_terminal(kStandardOutput) &&
      !inv.force) {
    return failure(
        "standard output is a terminal; redirect it, or use -f (--force) to write the "
        "patch there");
  }
  if (!is_stdio(*out) && !inv.force) {
    if (out->find('\0') == std::string::npos &&
        (platform::status(*out) || platform::is_symbolic_link(*out))) {
      return failure("output '" + *out + "' already exists; use -f (--force) to overwrite it");
    }
  }
  return std::nullopt;
}

// Reads an input named on the command line: a path, or "-".
IoResult<Bytes> read_input(const std::string& path) {
  return is_stdio(path) ? read_all(kStandardInput, g_cancel) : read_path(path, g_cancel);
}

IoResult<void> write_output(const std::string& path, ByteView data) {
  return is_stdio(path) ? write_all(kStandardOutput, data) : write_output_file(path, data);
}

// What the closing line tells: the sizes, and for verify whether a
// checksum trailer was checked.
struct Sizes {
  std::optional<std::uint64_t> old_size, new_size, patch_size;
  bool trailer_checked = false;
  bool bounded = false;  // the diff ran the bounded-memory finder
};

// The engine's options for the command, one set for its file operations
// and its in-memory ones (which write no file and do not read `atomic`).
DiffOptions diff_options(const Invocation& inv, const ProgressCallback& progress, Sizes& sizes) {
  DiffOptions options;
  options.progress = progress;
  options.checksum = inv.checksum;
  options.level = inv.level;
  options.atomic = true;
  options.cancel = &g_cancel;
  options.memory_limit = inv.memory_limit;
  options.bounded = &sizes.bounded;
  return options;
}

PatchOptions patch_options(const Invocation& inv, const ProgressCallback& progress, Sizes& sizes) {
  PatchOptions options;
  options.progress = progress;
  options.atomic = true;
  options.cancel = &g_cancel;
  options.checked = &sizes.trailer_checked;
  options.memory_limit = inv.memory_limit;
  return options;
}

// A size as --memory takes it: a whole number of bytes, or of K, M, G or T
// (powers of 1024); nothing when it is not one or is 0.
std::optional<std::uint64_t> parse_size(std::string_view text) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (UINT64_MAX - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  if (i == 0) return std::nullopt;
  unsigned shift = 0;
  if (i + 1 == text.size()) {
    switch (text[i]) {
      case 'K':
      case 'k': shift = 10; break;
      case 'M':
      case 'm': shift = 20; break;
      case 'G':
      case 'g': shift = 30; break;
      case 'T':
      case 't': shift = 40; break;
      default: return std::nullopt;
    }
  } else if (i != text.size()) {
    return std::nullopt;
  }
  if (value == 0 || value > (UINT64_MAX >> shift)) return std::nullopt;
  return value << shift;
}

// Runs the command through the engine's file operations, or, when a "-"
// is among its paths, through its in-memory ones.
IoResult<void> execute(const Invocation& inv, const ProgressCallback& progress, Sizes& sizes) {
  const bool through_memory =
      is_stdio(inv.old_path) || is_stdio(inv.new_path) || is_stdio(inv.patch_path);
  if (!through_memory && inv.command == Command::kVerify) {
    sizes.old_size = file_size(inv.old_path);
    sizes.patch_size = file_size(inv.patch_path);
    BZDELTA_ASSIGN_OR_RETURN(
        const VerifyReport report,
        verify_files(inv.old_path, inv.patch_path, patch_options(inv, progress, sizes)));
    sizes.new_size = report.new_size;
    return {};
  }
  if (!through_memory) {
    // Sizes of the inputs are taken before the operation: with --force the
    // output may name one of them.
    sizes.old_size = file_size(inv.old_path);
    if (inv.command == Command::kDiff) {
      sizes.new_size = file_size(inv.new_path);
      const DiffOptions options = diff_options(inv, progress, sizes);
      BZDELTA_TRY(diff_files(inv.old_path, inv.new_path, inv.patch_path, options));
      sizes.patch_size = file_size(inv.patch_path);
      return {};
    }
    sizes.patch_size = file_size(inv.patch_path);
    const PatchOptions options = patch_options(inv, progress, sizes);
    BZDELTA_TRY(patch_files(inv.old_path, inv.new_path, inv.patch_path, options));
    sizes.new_size = file_size(inv.new_path);
    return {};
  }

  BZDELTA_ASSIGN_OR_RETURN(const Bytes old, read_input(inv.old_path));
  sizes.old_size = old.size();
  if (inv.command == Command::kDiff) {
    BZDELTA_ASSIGN_OR_RETURN(const Bytes neu, read_input(inv.new_path));
    sizes.new_size = neu.size();
    BZDELTA_ASSIGN_OR_RETURN(const Bytes patch,
                             diff_bytes(old, neu, diff_options(inv, progress, sizes)));
    sizes.patch_size = patch.size();
    if (g_cancel.cancelled()) return Err(IoError::kind_only(IoErrorKind::kCancelled));
    return write_output(inv.patch_path, patch);
  }
  BZDELTA_ASSIGN_OR_RETURN(const Bytes patch, read_input(inv.patch_path));
  sizes.patch_size = patch.size();
  BZDELTA_ASSIGN_OR_RETURN(const Bytes neu,
                           patch_bytes(old, patch, patch_options(inv, progress, sizes)));
  sizes.new_size = neu.size();
  if (g_cancel.cancelled()) return Err(IoError::kind_only(IoErrorKind::kCancelled));
  if (inv.command == Command::kVerify) return {};
  return write_output(inv.new_path, neu);
}

int run(const Invocation& inv) {
  if (auto refused = refusal(inv)) return *refused;
  install_signal_handlers();

  std::unique_ptr<ProgressBar> bar;
  if (!inv.quiet && is_terminal(kStandardError))
    bar = std::make_unique<ProgressBar>(kStandardError);
  ProgressCallback progress;
  if (bar) {
    progress = [&bar](ProgressPhase phase, std::uint64_t done, std::uint64_t total) {
      bar->update(phase, done, total);
    };
  }

  const auto start = std::chrono::steady_clock::now();
  Sizes sizes;
  IoResult<void> result = execute(inv, progress, sizes);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (bar) bar->finish(result.ok());

  // Once the output is in place the command has succeeded, whenever a
  // signal came; before that a signal leaves the target as it was.
  if (!result) return g_signal != 0 ? interrupted() : failure(result.error().display());
  if (inv.quiet) return 0;

  std::string line;
  switch (inv.command) {
    case Command::kDiff:
      line = "diff: " + size_text(sizes.old_size) + " old, " + size_text(sizes.new_size) +
             " new -> " + size_text(sizes.patch_size) + " patch (" +
             ratio_text(sizes.patch_size, sizes.new_size) + " of new) in " +
             format_duration(elapsed);
      if (sizes.bounded) {
        line += ", by the bounded-memory finder within " +
                format_size(inv.memory_limit != 0 ? inv.memory_limit : kFallbackMemoryLimit);
      }
      break;
    case Command::kPatch:
      line = "patch: " + size_text(sizes.old_size) + " old + " + size_text(sizes.patch_size) +
             " patch -> " + size_text(sizes.new_size) + " new (patch " +
             ratio_text(sizes.patch_size, sizes.new_size) + " of new) in " +
             format_duration(elapsed);
      break;
    case Command::kVerify:
      line = sizes.trailer_checked
                 ? "verify: the patch matches the old file (both files checked against its "
                   "checksum trailer), "
                 : "verify: the patch applies to the old file (it has no checksum trailer, so "
                   "the old file's content could not be checked), ";
      line += size_text(sizes.new_size) + " new, in " + format_duration(elapsed);
      break;
  }
  const std::string* out = inv.output();
  std::FILE* stream = out && is_stdio(*out) ? stderr : stdout;
  std::fprintf(stream, "%s\n", line.c_str());
  std::fflush(stream);
  return 0;
}

int main_impl(int argc, char** argv) {
  std::vector<std::string_view> operands;
  Invocation inv;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      std::fputs(kHelp, stdout);
      return 0;
    } else if (arg == "-V" || arg == "--version") {
      std::printf("bzdelta %s\n", BZDELTA_VERSION);
      return 0;
    } else if (arg == "-q" || arg == "--quiet") {
      inv.quiet = true;
    } else if (arg == "-f" || arg == "--force") {
      inv.force = true;
    } else if (arg == "--checksum") {
      inv.checksum = true;
    } else if (arg == "--no-checksum") {
      inv.checksum = false;
    } else if (arg == "--memory" || arg.starts_with("--memory=")) {
      std::string_view value;
      if (arg == "--memory") {
        if (i + 1 >= argc) return usage_error("--memory needs a size, e.g. 512M or 2G");
        value = argv[++i];
      } else {
        value = arg.substr(9);
      }
      const auto size = parse_size(value);
      if (!size) {
        return usage_error("--memory takes a size such as 512M or 2G, got '" + std::string(value) +
                           "'");
      }
      inv.memory_limit = *size;
    } else if (arg.size() == 2 && arg[1] >= '1' && arg[1] <= '9') {
      inv.level = static_cast<unsigned>(arg[1] - '0');
    } else if (arg == "--best") {
      inv.level = 9;
    } else {
      return usage_error("unknown option '" + std::string(arg) + "'");
    }
  }
  if (operands.empty()) return usage_error("missing command (diff, patch or verify)");

  std::size_t paths = 3;
  if (operands[0] == "diff") {
    inv.command = Command::kDiff;
  } else if (operands[0] == "patch") {
    inv.command = Command::kPatch;
  } else if (operands[0] == "verify") {
    inv.command = Command::kVerify;
    paths = 2;
  } else {
    return usage_error("unknown command '" + std::string(operands[0]) + "'");
  }
  if (operands.size() != paths + 1) {
    return usage_error(std::string(operands[0]) +
                       (paths == 3 ? " takes three paths: OLD NEW PATCH, got "
                                   : " takes two paths: OLD PATCH, got ") +
                       std::to_string(operands.size() - 1));
  }
  inv.old_path = operands[1];
  if (paths == 3) {
    inv.new_path = operands[2];
    inv.patch_path = operands[3];
  } else {
    inv.patch_path = operands[2];
  }
  return run(inv);
}

}  // namespace
}  // namespace bzdelta::cli

int main(int argc, char** argv) {
  try {
    // The arguments in UTF-8, the encoding of the engine's paths, and
    // output that reaches the terminal or a file as written.
    auto arguments = bzdelta::cli::utf8_arguments(argc, argv);
    if (!arguments) {
      bzdelta::cli::print_error("GenericFailure", "out of memory");
      return 1;
    }
    bzdelta::cli::use_utf8_output();
    std::vector<char*> utf8_argv;
    for (std::string& argument : *arguments) utf8_argv.push_back(argument.data());
    utf8_argv.push_back(nullptr);
    return bzdelta::cli::main_impl(static_cast<int>(arguments->size()), utf8_argv.data());
  } catch (const std::bad_alloc&) {
    bzdelta::cli::print_error("GenericFailure", "out of memory");
  } catch (const std::exception& e) {
    bzdelta::cli::print_error("GenericFailure", e.what());
  }
  return 1;
}
