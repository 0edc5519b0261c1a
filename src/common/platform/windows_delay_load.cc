// Windows: the module's Node-API functions are imported from "node.exe"
// through a delay-load import library (made from node-api-headers' def
// file, see CMakeLists.txt), bound on first call. This hook answers the
// loader's request for "node.exe" with the process's own executable, so the
// module binds to whatever program hosts it: node.exe under any file name,
// or an Electron app, whose executable exports the same functions.
#include <windows.h>
// After <windows.h>, whose types it uses.
#include <delayimp.h>

#include <cstring>

namespace {

FARPROC WINAPI bind_to_host(unsigned event, PDelayLoadInfo info) {
  if (event == dliNotePreLoadLibrary && info != nullptr && info->szDll != nullptr &&
      _stricmp(info->szDll, "node.exe") == 0) {
    return reinterpret_cast<FARPROC>(::GetModuleHandleW(nullptr));
  }
  return nullptr;
}

}  // namespace

// Read by the delay-load helper (libdelayimp) before it loads a library.
extern "C" {
PfnDliHook __pfnDliNotifyHook2 = bind_to_host;
}
