// bzdelta: the command-line tool. Makes a patch from two files and rebuilds
// the new file from the old one and a patch, through the engine directly.
//
// Standard error carries the progress display (only when it is a terminal)
// and failures; standard output carries the closing line with sizes, time
// and the patch's ratio to the new file (left out with --quiet).
#include <bzdelta/bzdelta.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/platform/platform.h"
#include "progress_bar.h"

#ifndef BZDELTA_VERSION
#define BZDELTA_VERSION "unknown"
#endif

namespace bzdelta::cli {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

constexpr const char* kHelp =
    "Usage: bzdelta diff OLD NEW PATCH\n"
    "       bzdelta patch OLD NEW PATCH\n"
    "\n"
    "Makes a compact binary patch from two files, and rebuilds a file from\n"
    "its old version and a patch.\n"
    "\n"
    "Commands:\n"
    "  diff OLD NEW PATCH    read OLD and NEW, write the patch that turns OLD\n"
    "                        into NEW to PATCH\n"
    "  patch OLD NEW PATCH   read OLD and PATCH, write the rebuilt file to NEW\n"
    "\n"
    "Options:\n"
    "  -q, --quiet           no progress display and no closing line\n"
    "  -h, --help            show this help and exit\n"
    "  -V, --version         show the version and exit\n"
    "\n"
    "A progress display is drawn on standard error when it is a terminal.\n"
    "When done, one line with the sizes, the time taken and the patch's size\n"
    "as a share of the new file goes to standard output.\n"
    "\n"
    "Exit status: 0 on success, 1 when the operation fails, 2 for a usage\n"
    "error. Failures are reported on standard error as\n"
    "\"bzdelta: CODE: MESSAGE\", e.g.\n"
    "  bzdelta: GenericFailure: No such file or directory (os error 2)\n";

void print_error(std::string_view code, std::string_view message) {
  std::fprintf(stderr, "bzdelta: %.*s: %.*s\n", static_cast<int>(code.size()), code.data(),
               static_cast<int>(message.size()), message.data());
}

int usage_error(const std::string& message) {
  print_error("InvalidArg", message);
  std::fputs("Try 'bzdelta --help' for more information.\n", stderr);
  return kExitUsage;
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

enum class Command { kDiff, kPatch };

struct Invocation {
  Command command;
  std::string old_path;
  std::string new_path;
  std::string patch_path;
  bool quiet = false;
};

int run(const Invocation& inv) {
  // Sizes of the inputs are taken before the operation: the output path may
  // name one of them.
  const bool diff = inv.command == Command::kDiff;
  const auto old_size = file_size(inv.old_path);
  const auto in_size = file_size(diff ? inv.new_path : inv.patch_path);

  std::unique_ptr<ProgressBar> bar;
  constexpr int kStandardError = 2;
  if (!inv.quiet && bzdelta::platform::is_terminal(kStandardError))
    bar = std::make_unique<ProgressBar>(kStandardError);
  ProgressCallback progress;
  if (bar) {
    progress = [&bar](ProgressPhase phase, std::uint64_t done, std::uint64_t total) {
      bar->update(phase, done, total);
    };
  }

  const auto start = std::chrono::steady_clock::now();
  IoResult<void> result = [&]() -> IoResult<void> {
    if (diff) {
      DiffOptions options;
      options.progress = progress;
      return diff_files(inv.old_path, inv.new_path, inv.patch_path, options);
    }
    PatchOptions options;
    options.progress = progress;
    return patch_files(inv.old_path, inv.new_path, inv.patch_path, options);
  }();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (bar) bar->finish(result.ok());

  if (!result) {
    print_error("GenericFailure", result.error().display());
    return kExitFailure;
  }
  if (inv.quiet) return 0;

  const auto out_size = file_size(diff ? inv.patch_path : inv.new_path);
  const auto patch_size = diff ? out_size : in_size;
  const auto new_size = diff ? in_size : out_size;
  std::string line;
  if (diff) {
    line = "diff: " + size_text(old_size) + " old, " + size_text(new_size) + " new -> " +
           size_text(patch_size) + " patch (" + ratio_text(patch_size, new_size) + " of new) in " +
           format_duration(elapsed);
  } else {
    line = "patch: " + size_text(old_size) + " old + " + size_text(patch_size) + " patch -> " +
           size_text(new_size) + " new (patch " + ratio_text(patch_size, new_size) +
           " of new) in " + format_duration(elapsed);
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  return 0;
}

int main_impl(int argc, char** argv) {
  std::vector<std::string_view> operands;
  bool quiet = false;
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
      quiet = true;
    } else {
      return usage_error("unknown option '" + std::string(arg) + "'");
    }
  }
  if (operands.empty()) return usage_error("missing command (diff or patch)");

  Invocation inv;
  if (operands[0] == "diff") {
    inv.command = Command::kDiff;
  } else if (operands[0] == "patch") {
    inv.command = Command::kPatch;
  } else {
    return usage_error("unknown command '" + std::string(operands[0]) + "'");
  }
  if (operands.size() != 4) {
    return usage_error(std::string(operands[0]) + " takes three paths: OLD NEW PATCH, got " +
                       std::to_string(operands.size() - 1));
  }
  inv.old_path = operands[1];
  inv.new_path = operands[2];
  inv.patch_path = operands[3];
  inv.quiet = quiet;
  return run(inv);
}

}  // namespace
}  // namespace bzdelta::cli

int main(int argc, char** argv) {
  try {
    // The arguments in UTF-8, the encoding of the engine's paths, and
    // output that reaches the terminal or a file as written.
    auto arguments = bzdelta::platform::utf8_arguments(argc, argv);
    if (!arguments) {
      bzdelta::cli::print_error("GenericFailure", "out of memory");
      return 1;
    }
    bzdelta::platform::use_utf8_output();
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
