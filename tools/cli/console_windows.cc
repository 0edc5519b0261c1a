// The command-line tool's console on Windows (console.h).
#include <windows.h>
// After <windows.h>, whose types they use.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "common/platform/platform.h"
#include "console.h"

namespace bzdelta::cli {

namespace {

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

}  // namespace

// --- The terminal -----------------------------------------------------------

bool is_terminal(int fd) {
  DWORD mode = 0;
  const HANDLE h = handle_of(fd);
  return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

std::optional<int> terminal_columns(int fd) {
  CONSOLE_SCREEN_BUFFER_INFO info;
  const HANDLE h = handle_of(fd);
  if (h == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(h, &info)) return std::nullopt;
  const int columns = info.srWindow.Right - info.srWindow.Left + 1;
  if (columns <= 0) return std::nullopt;
  return columns;
}

// --- Stop signals -----------------------------------------------------------

namespace {

// Windows has no signals: Ctrl-C, Ctrl-Break and closing the console reach
// a console program as control events, delivered on a thread of their own.
// The first one calls the handler with SIGINT (closing: SIGTERM) and
// cancels a read_interruptible() that is waiting; a later one is left to
// the default handling, which ends the process.
std::atomic<void (*)(int)> stop_handler{nullptr};
std::atomic<bool> stop_delivered{false};
std::atomic<HANDLE> reading_thread{nullptr};  // in read_interruptible()
std::atomic<bool> stop_pending{false};        // delivered, not yet reported

BOOL WINAPI on_console_event(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  if (stop_delivered.exchange(true)) return FALSE;
  if (auto handler = stop_handler.load()) handler(event == CTRL_CLOSE_EVENT ? SIGTERM : SIGINT);
  stop_pending.store(true);
  if (HANDLE reader = reading_thread.load()) ::CancelSynchronousIo(reader);
  return TRUE;
}

}  // namespace

void on_stop_signal(void (*handler)(int)) {
  // A process started with Ctrl-C ignored (a new process group, its
  // parent's choice) gets no CTRL_C_EVENT whatever handler it adds: it
  // stays ignored without a check here.
  stop_handler.store(handler);
  ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

IoResult<std::size_t> read_interruptible(int fd, std::uint8_t* dst, std::size_t size) {
  if (stop_pending.exchange(false)) return Err(IoError::kind_only(IoErrorKind::kInterrupted));
  HANDLE self = nullptr;
  const HANDLE process = ::GetCurrentProcess();
  if (::DuplicateHandle(process, ::GetCurrentThread(), process, &self, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
    reading_thread.store(self);
  // The platform layer's one ReadFile, which a stop cancels
  // (CancelSynchronousIo): it then fails, and the stop is reported instead.
  auto got = platform::read_some(fd, dst, size);
  reading_thread.store(nullptr);
  if (self != nullptr) ::CloseHandle(self);
  // A stop that came while the read finished is reported once the bytes
  // it got are delivered.
  if ((!got || *got == 0) && stop_pending.exchange(false))
    return Err(IoError::kind_only(IoErrorKind::kInterrupted));
  return got;
}

// --- The command line -------------------------------------------------------

namespace {

// Appends one NUL-terminated wide argument in UTF-8; false when the system
// cannot convert it.
bool append_utf8(const wchar_t* wide, std::vector<std::string>& out) {
  // With -1 for the length the count includes the terminating NUL.
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  std::string& text = out.emplace_back(static_cast<std::size_t>(n), '\0');
  if (::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr) != n)
    return false;
  text.pop_back();
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> utf8_arguments(int argc, char** argv) {
  try {
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    bool ok = true;
    try {
      out.reserve(static_cast<std::size_t>(count));
      for (int i = 0; i < count && ok; ++i) ok = append_utf8(wide[i], out);
    } catch (...) {
      ::LocalFree(wide);
      throw;
    }
    ::LocalFree(wide);
    if (!ok) return std::nullopt;
    return out;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
}

namespace {

UINT console_code_page = 0;  // the console's own, while UTF-8 replaces it

void restore_console_code_page() {
  if (console_code_page != 0) ::SetConsoleOutputCP(console_code_page);
}

}  // namespace

void use_utf8_output() {
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
  const UINT current = ::GetConsoleOutputCP();
  if (current != 0 && current != CP_UTF8 && console_code_page == 0 &&
      ::SetConsoleOutputCP(CP_UTF8)) {
    // The console is shared with the shell that started the tool: it gets
    // its code page back when the process exits.
    console_code_page = current;
    std::atexit(restore_console_code_page);
  }
}

}  // namespace bzdelta::cli
