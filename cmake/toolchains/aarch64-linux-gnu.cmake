# Cross build for 64-bit Arm Linux with Debian's cross compilers
# (g++-aarch64-linux-gnu) and the target's C library under
# /usr/aarch64-linux-gnu:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake ...
#
# Libraries and headers come from the target's tree only; programs (the
# build's own tools) from the host. The binaries run here under
# `qemu-aarch64 -L /usr/aarch64-linux-gnu` (Debian's qemu-user).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(bzdelta_cross_triple aarch64-linux-gnu)
set(bzdelta_cross_root /usr/${bzdelta_cross_triple})

set(CMAKE_C_COMPILER ${bzdelta_cross_triple}-gcc)
set(CMAKE_CXX_COMPILER ${bzdelta_cross_triple}-g++)
set(CMAKE_AR ${bzdelta_cross_triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${bzdelta_cross_triple}-ranlib CACHE FILEPATH "")
set(CMAKE_STRIP ${bzdelta_cross_triple}-strip CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH ${bzdelta_cross_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${bzdelta_cross_root})
