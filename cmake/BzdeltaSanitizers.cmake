# Sanitizer and fuzzing options for our own targets (declared with the other
# options in CMakeLists.txt).
#
# bzdelta_sanitize is an INTERFACE target that every library and test of ours
# links (through bzdelta_warnings); it carries the instrumentation flags, so
# third-party code and the global flags stay untouched.
#
#   BZDELTA_SANITIZE  AddressSanitizer + UndefinedBehaviorSanitizer, every
#                     report fatal.
#   BZDELTA_FUZZ      clang only: the same sanitizers plus libFuzzer coverage
#                     instrumentation, and the fuzz targets in fuzz/.
#   BZDELTA_BZIP2_SOURCE_DIR
#                     a directory holding libbz2's C sources (see
#                     scripts/fetch-bzip2-source.sh). When set, libbz2 is
#                     compiled from there with the same instrumentation and
#                     replaces the system library, so that the fuzzer sees
#                     coverage inside the decoder and ASan checks it.

add_library(bzdelta_sanitize INTERFACE)

set(bzdelta_sanitizer_flags
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)

if(BZDELTA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BZDELTA_FUZZ needs clang (libFuzzer)")
  endif()
  target_compile_options(bzdelta_sanitize INTERFACE ${bzdelta_sanitizer_flags}
                         -fsanitize=fuzzer-no-link -g)
  target_link_options(bzdelta_sanitize INTERFACE -fsanitize=address,undefined)
elseif(BZDELTA_SANITIZE)
  target_compile_options(bzdelta_sanitize INTERFACE ${bzdelta_sanitizer_flags} -g)
  target_link_options(bzdelta_sanitize INTERFACE -fsanitize=address,undefined)
  # GCC's flow analysis reports uninitialised reads inside std::string and
  # std::variant that the instrumentation itself introduces.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(bzdelta_sanitize INTERFACE -Wno-maybe-uninitialized)
  endif()
endif()

if(BZDELTA_BZIP2_SOURCE_DIR)
  set(bzdelta_libbz2_sources)
  foreach(f blocksort.c huffman.c crctable.c randtable.c compress.c decompress.c bzlib.c)
    if(NOT EXISTS "${BZDELTA_BZIP2_SOURCE_DIR}/${f}")
      message(FATAL_ERROR "${BZDELTA_BZIP2_SOURCE_DIR}/${f} is missing; "
                          "run scripts/fetch-bzip2-source.sh")
    endif()
    list(APPEND bzdelta_libbz2_sources "${BZDELTA_BZIP2_SOURCE_DIR}/${f}")
  endforeach()
  add_library(bzdelta_libbz2 STATIC ${bzdelta_libbz2_sources})
  target_include_directories(bzdelta_libbz2 SYSTEM PUBLIC "$<BUILD_INTERFACE:${BZDELTA_BZIP2_SOURCE_DIR}>")
  target_compile_definitions(bzdelta_libbz2 PRIVATE _FILE_OFFSET_BITS=64)
  target_compile_options(bzdelta_libbz2 PRIVATE -w)
  target_link_libraries(bzdelta_libbz2 PRIVATE bzdelta_sanitize)
  set_target_properties(bzdelta_libbz2 PROPERTIES POSITION_INDEPENDENT_CODE ON)
  # find_package(BZip2) keeps an existing BZip2::BZip2 target, so everything
  # that links BZip2::BZip2 gets this build of the library.
  add_library(BZip2::BZip2 ALIAS bzdelta_libbz2)
endif()
