# Header-only libraries of the build machine, offered to a cross build.
#
# A cross build searches packages in the target's root only, and Debian
# installs no target copy of a header-only library such as nlohmann-json.
# Its headers do not depend on the processor, but the host package's target
# adds the whole of /usr/include, whose C library headers would shadow the
# target's own. So the json headers alone are linked into a directory of
# the build, and a package file there gives nlohmann_json::nlohmann_json
# with that directory: find_package(nlohmann_json 3) works unchanged.
find_path(TQ_HOST_JSON_INCLUDE nlohmann/json.hpp NO_CMAKE_FIND_ROOT_PATH
  DOC "Host include directory that holds nlohmann/json.hpp")
if(NOT TQ_HOST_JSON_INCLUDE)
  return()
endif()
# The version macros live in json.hpp or, from 3.11 on, in a header of its own.
set(_tq_json_version "")
foreach(header json.hpp detail/abi_macros.hpp)
  if(EXISTS ${TQ_HOST_JSON_INCLUDE}/nlohmann/${header})
    file(READ ${TQ_HOST_JSON_INCLUDE}/nlohmann/${header} _tq_text)
    if(_tq_text MATCHES "#define NLOHMANN_JSON_VERSION_MAJOR ([0-9]+)")
      set(_tq_json_version ${CMAKE_MATCH_1})
      string(REGEX MATCH "#define NLOHMANN_JSON_VERSION_MINOR ([0-9]+)" _ "${_tq_text}")
      string(APPEND _tq_json_version .${CMAKE_MATCH_1})
      break()
    endif()
  endif()
endforeach()
if(NOT _tq_json_version)
  message(WARNING "no version found in ${TQ_HOST_JSON_INCLUDE}/nlohmann; tqd is built without JSON")
  return()
endif()

set(_tq_pkg ${PROJECT_BINARY_DIR}/cross-headers)
file(MAKE_DIRECTORY ${_tq_pkg}/include)
file(CREATE_LINK ${TQ_HOST_JSON_INCLUDE}/nlohmann ${_tq_pkg}/include/nlohmann SYMBOLIC)
file(WRITE ${_tq_pkg}/nlohmann_jsonConfig.cmake
  "if(NOT TARGET nlohmann_json::nlohmann_json)\n"
  "  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)\n"
  "  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES\n"
  "    INTERFACE_INCLUDE_DIRECTORIES ${_tq_pkg}/include)\n"
  "endif()\n")
include(CMakePackageConfigHelpers)
write_basic_package_version_file(${_tq_pkg}/nlohmann_jsonConfigVersion.cmake
  VERSION ${_tq_json_version} COMPATIBILITY SameMajorVersion ARCH_INDEPENDENT)
set(nlohmann_json_DIR ${_tq_pkg} CACHE PATH "nlohmann-json package for the target" FORCE)
