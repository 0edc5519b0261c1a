# The Node-API headers for the module (src/binding).
#
# Node-API comes from the host process: the module's calls into it stay
# undefined and are bound by name when Node.js loads the module, so the
# headers are all the build needs. They come from BZDELTA_NODE_API_INCLUDE_DIR
# when it is set (scripts/build.js passes the node-api-headers package's
# directory); otherwise from node_modules/node-api-headers in the source tree
# or the running Node's own include directory, whichever holds node_api.h
# first.
#
# Sets bzdelta_node_api_found, and BZDELTA_NODE_API_INCLUDE_DIR in the cache
# when the search finds the headers. Finding none is no error here: the
# top-level CMakeLists.txt decides what that means for BZDELTA_BUILD_MODULE.
set(BZDELTA_NODE_API_INCLUDE_DIR "" CACHE PATH "Directory holding node_api.h")

if(NOT BZDELTA_NODE_API_INCLUDE_DIR)
  set(bzdelta_node_api_candidates "${PROJECT_SOURCE_DIR}/node_modules/node-api-headers/include")
  find_program(BZDELTA_NODE_EXECUTABLE node)
  if(BZDELTA_NODE_EXECUTABLE)
    get_filename_component(bzdelta_node_real "${BZDELTA_NODE_EXECUTABLE}" REALPATH)
    get_filename_component(bzdelta_node_bin "${bzdelta_node_real}" DIRECTORY)
    list(APPEND bzdelta_node_api_candidates "${bzdelta_node_bin}/../include/node")
  endif()
  foreach(dir ${bzdelta_node_api_candidates})
    if(EXISTS "${dir}/node_api.h")
      get_filename_component(dir "${dir}" ABSOLUTE)
      set(BZDELTA_NODE_API_INCLUDE_DIR "${dir}" CACHE PATH "Directory holding node_api.h" FORCE)
      break()
    endif()
  endforeach()
endif()

if(EXISTS "${BZDELTA_NODE_API_INCLUDE_DIR}/node_api.h")
  set(bzdelta_node_api_found ON)
else()
  set(bzdelta_node_api_found OFF)
endif()
