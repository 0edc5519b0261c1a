// The tool's entry on Windows (linked with -municode). The C runtime's
// narrow argv is in the ANSI code page, which cannot hold every file name;
// the wide one is converted to UTF-8, the encoding the engine's paths are
// in. Standard output and error are switched to binary so the tool writes
// the same bytes as elsewhere ("\n", not "\r\n"), and a console shows its
// UTF-8 text as such for as long as the tool runs.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int bzdelta_cli_main(int argc, char** argv);

namespace {

UINT console_output_code_page = 0;

void restore_console_code_page() {
  if (console_output_code_page != 0) ::SetConsoleOutputCP(console_output_code_page);
}

std::string to_utf8(const wchar_t* wide) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** wargv) {
  std::vector<std::string> arguments;
  std::vector<char*> argv;
  try {
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(to_utf8(wargv[i]));
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
  } catch (...) {
    std::fputs("bzdelta: GenericFailure: out of memory\n", stderr);
    return 1;
  }
  ::_setmode(_fileno(stdout), _O_BINARY);
  ::_setmode(_fileno(stderr), _O_BINARY);
  const UINT current = ::GetConsoleOutputCP();
  if (current != 0 && current != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
    console_output_code_page = current;
    std::atexit(restore_console_code_page);
  }
  const int status = bzdelta_cli_main(argc, argv.data());
  restore_console_code_page();
  console_output_code_page = 0;
  return status;
}
