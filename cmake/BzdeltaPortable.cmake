# BZDELTA_PORTABLE: link the prebuilt binaries of the npm package so that
# they run on older Linux systems than the one that builds them.
#
#   - the module links libstdc++ statically, and libbz2 too when
#     it is built from source (BZDELTA_BZIP2_SOURCE_DIR: Debian's libbz2.a
#     is not position-independent, so it cannot go into a shared module);
#     what remains is libc, libm and the Node-API functions of the host;
#   - glibc symbols that gained a new version after 2.17 get local
#     definitions over old interfaces (tools/portable/glibc_compat.c), so
#     the module loads on every glibc that Node.js 16 and later run on;
#   - the command-line tool is linked fully statically.
#
# scripts/prebuild.js builds this way and checks the result with objdump.
if(NOT BZDELTA_PORTABLE)
  return()
endif()
if(WIN32)
  # Windows (MinGW-w64, cmake/toolchains/mingw-w64-x86_64.cmake): libbz2
  # from source, libstdc++, libgcc and winpthread all linked in, so the
  # module imports only system DLLs and the host's Node-API, and the tool
  # only system DLLs. scripts/prebuild.js checks both with objdump.
  if(TARGET bzdelta_libbz2)
    target_compile_definitions(bzdelta_libbz2 PRIVATE BZ_NO_STDIO)
  endif()
  foreach(target bzdelta_module bzdelta_cli)
    if(TARGET ${target})
      target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++)
    endif()
  endforeach()
  return()
endif()
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(FATAL_ERROR "BZDELTA_PORTABLE is for Linux and Windows builds")
endif()

# libbz2 built from source goes into the module without its standard-I/O
# layer: an internal consistency failure then calls bz_internal_error (the
# bzip2 library's hook) instead of printing through stdio.
if(TARGET bzdelta_libbz2)
  target_compile_definitions(bzdelta_libbz2 PRIVATE BZ_NO_STDIO)
endif()

if(TARGET bzdelta_module)
  # libgcc_s stays shared: every glibc system has it, and the static
  # unwinder of new compilers needs glibc 2.35 (_dl_find_object).
  target_link_options(bzdelta_module PRIVATE -static-libstdc++)
  # Before glibc 2.34 the thread functions live in libpthread; from 2.34 on
  # it is an empty library kept for this.
  target_link_libraries(bzdelta_module PRIVATE -Wl,--no-as-needed -l:libpthread.so.0 -Wl,--as-needed)
  target_sources(bzdelta_module PRIVATE ${PROJECT_SOURCE_DIR}/tools/portable/glibc_compat.c)
endif()
