# Cross-compiling for Windows x64 with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix: the posix thread model, which std::thread
# needs):
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake ...
#
# scripts/prebuild.js --target win32-x64 builds the npm package's binaries
# this way (cmake/BzdeltaPortable.cmake links the C++ runtime statically).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(bzdelta_mingw_prefix x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${bzdelta_mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${bzdelta_mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${bzdelta_mingw_prefix}-windres)
set(CMAKE_DLLTOOL ${bzdelta_mingw_prefix}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${bzdelta_mingw_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
