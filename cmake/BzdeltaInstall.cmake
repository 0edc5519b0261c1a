# The engine as an installable C++ library.
#
#   cmake --install <build> --prefix <dir>
#
# puts the public headers, include/bzdelta/{bzdelta,result,bytes,progress}.h,
# under include/bzdelta, the static engine libraries under lib/, and a
# package configuration under lib/cmake/bzdelta, so that a consumer writes
#
#   find_package(bzdelta REQUIRED)
#   target_link_libraries(app PRIVATE bzdelta::bzdelta)
#
# and includes <bzdelta/bzdelta.h>. The public headers include only each
# other and the standard library; the engine's own headers (src/) are not
# installed, and the installed target adds only include/ to the consumer's
# include path.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(bzdelta_public_headers
    ${PROJECT_SOURCE_DIR}/include/bzdelta/bzdelta.h
    ${PROJECT_SOURCE_DIR}/include/bzdelta/result.h
    ${PROJECT_SOURCE_DIR}/include/bzdelta/bytes.h
    ${PROJECT_SOURCE_DIR}/include/bzdelta/cancel.h
    ${PROJECT_SOURCE_DIR}/include/bzdelta/progress.h)

# The one target consumers name: engine, public headers, dependencies, and
# the language standard the headers are written in.
add_library(bzdelta_library INTERFACE)
set_target_properties(bzdelta_library PROPERTIES EXPORT_NAME bzdelta)
target_link_libraries(bzdelta_library INTERFACE bzdelta_engine)
target_include_directories(bzdelta_library INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(bzdelta_library INTERFACE cxx_std_20)
add_library(bzdelta::bzdelta ALIAS bzdelta_library)

# BZDELTA_INSTALL (CMakeLists.txt): on by default in a top-level build.
if(NOT BZDELTA_INSTALL)
  return()
endif()

install(FILES ${bzdelta_public_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bzdelta)

# The static libraries libbzdelta_{common,bzip2,format,diff,patch}.a (and
# libbz2 when it is built from source), with the interface targets that tie
# them together.
set(bzdelta_export_targets
    bzdelta_library bzdelta_engine bzdelta_common bzdelta_bzip2 bzdelta_format bzdelta_diff
    bzdelta_patch bzdelta_warnings)
foreach(t bzdelta_sanitize bzdelta_libbz2)
  if(TARGET ${t})
    list(APPEND bzdelta_export_targets ${t})
  endif()
endforeach()
# libbz2 built from source travels inside the export; otherwise the
# consumer finds the system's.
if(TARGET bzdelta_libbz2)
  set(BZDELTA_CONFIG_FIND_BZIP2 0)
else()
  set(BZDELTA_CONFIG_FIND_BZIP2 1)
endif()

install(TARGETS ${bzdelta_export_targets} EXPORT bzdeltaTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET bzdelta_cli)
  install(TARGETS bzdelta_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(bzdelta_config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/bzdelta)
install(EXPORT bzdeltaTargets NAMESPACE bzdelta:: DESTINATION ${bzdelta_config_dir})
configure_package_config_file(
  ${PROJECT_SOURCE_DIR}/cmake/bzdeltaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/bzdeltaConfig.cmake
  INSTALL_DESTINATION ${bzdelta_config_dir})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/bzdeltaConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/bzdeltaConfig.cmake
              ${PROJECT_BINARY_DIR}/bzdeltaConfigVersion.cmake
        DESTINATION ${bzdelta_config_dir})
