// What the command-line tool alone asks of the operating system: whether a
// stream is a terminal and how wide it is, the stop signals (Ctrl-C), a read
// that such a signal interrupts, and the command line and console output in
// UTF-8. console_posix.cc implements it for Linux, macOS and the BSDs,
// console_windows.cc for Windows; with common/platform/ these are the only
// files that include a header of the operating system. The engine and the
// Node.js module carry none of it.
//
// Descriptors and errors follow common/platform/platform.h: an int
// descriptor (0, 1 and 2 the standard streams), failures as IoError values
// with C library error numbers.
#pragma once

#include <bzdelta/result.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bzdelta::cli {

// --- The terminal -----------------------------------------------------------

// Whether `fd` is a terminal (on Windows: a console).
bool is_terminal(int fd);
// The terminal's width in columns, if `fd` is a terminal that reports one.
std::optional<int> terminal_columns(int fd);

// --- Stop signals -----------------------------------------------------------

// Has `handler` called, with the signal's number, on the first SIGINT,
// SIGTERM or SIGHUP (<csignal>; SIGHUP where the system has it) the process
// gets; a second one then ends the process as by default, except the same
// signal again within a quarter of a second, which is taken as the first
// delivered twice (a terminal's Ctrl-C that a wrapper also passes on). A
// signal the process started with ignored stays ignored. The handler runs in
// signal context: it may only store to lock-free atomics. System calls
// interrupted by it are not restarted by the system (the platform layer
// repeats its own; read_interruptible() does not). On Windows Ctrl-C and
// Ctrl-Break come as SIGINT, closing the console as SIGTERM.
void on_stop_signal(void (*handler)(int));
// One read as platform::read_some(), except that a stop signal arriving
// while it waits fails it with IoErrorKind::kInterrupted instead of being
// repeated, so that a caller blocked on a pipe or a terminal can notice it.
IoResult<std::size_t> read_interruptible(int fd, std::uint8_t* dst, std::size_t size);

// --- The command line -------------------------------------------------------

// The program's arguments in UTF-8, `argv[0]` first: on Windows read again
// from the wide command line (the C runtime's argv is in the ANSI code page,
// which cannot hold every file name), elsewhere `argv` as given. nullopt
// when memory runs out on Windows; elsewhere that throws std::bad_alloc.
std::optional<std::vector<std::string>> utf8_arguments(int argc, char** argv);
// Makes standard output and error take UTF-8 text byte for byte: on
// Windows they are switched to binary mode ("\n" stays "\n") and a console
// shows UTF-8 until the process exits; nothing elsewhere.
void use_utf8_output();

}  // namespace bzdelta::cli
