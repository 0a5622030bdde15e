# Installation: the shared and static libraries, the headers, the tools
# (their rule lives in tools/CMakeLists.txt), a CMake package
# (find_package(tq CONFIG) -> tq::tq, tq::tq_static) and a pkg-config file.
include(CMakePackageConfigHelpers)

set(TQ_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/tq)

install(TARGETS tq tq_static
  EXPORT tqTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tq.h ${PROJECT_SOURCE_DIR}/include/tq.hpp
  ${PROJECT_SOURCE_DIR}/include/tq_batch.h ${PROJECT_SOURCE_DIR}/include/tq_open.h
  ${PROJECT_SOURCE_DIR}/include/tq_async.h ${PROJECT_SOURCE_DIR}/include/tq_async.hpp
  ${PROJECT_SOURCE_DIR}/include/tq_async_uv.h ${PROJECT_SOURCE_DIR}/include/tq_stats.h
  ${PROJECT_SOURCE_DIR}/include/tq_log.h ${PROJECT_SOURCE_DIR}/include/tq_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT tqTargets NAMESPACE tq:: DESTINATION ${TQ_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tqConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tqConfig.cmake
  INSTALL_DESTINATION ${TQ_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tqConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/tqConfig.cmake ${PROJECT_BINARY_DIR}/tqConfigVersion.cmake
  DESTINATION ${TQ_INSTALL_CMAKEDIR})

# pkg-config: "pkg-config --cflags --libs tq" links the shared library,
# "--static" adds what the static one needs.
# The file finds its prefix from its own place, so the installed tree can
# be moved (cmake --install --prefix DIR works too).
file(RELATIVE_PATH TQ_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tq.pc.in ${PROJECT_BINARY_DIR}/tq.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tq.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Installs into a temporary prefix and builds tests/consumer against it, by
# the CMake package and by pkg-config. The sanitizer flags are handed on,
# since the installed library needs their runtime.
# A cross build configures the consumer with its own toolchain file and
# runs it under the emulator.
if(TQ_BUILD_TESTS AND TQ_BUILD_TOOLS)
  set(_tq_consumer_flags "")
  if(TQ_SANITIZE)
    set(_tq_consumer_flags "-fsanitize=${_tq_san}")
  endif()
  add_test(NAME install_consumer
    COMMAND ${PROJECT_SOURCE_DIR}/tests/install_test.sh ${PROJECT_BINARY_DIR}
            ${PROJECT_SOURCE_DIR}/tests/consumer "${_tq_consumer_flags}")
  string(REPLACE ";" " " _tq_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  set_tests_properties(install_consumer PROPERTIES TIMEOUT 300 ENVIRONMENT
    "TQ_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE};TQ_EMULATOR=${_tq_emulator};CC=${CMAKE_C_COMPILER};CXX=${CMAKE_CXX_COMPILER}")
endif()

# The installed tools find the installed shared library.
if(TARGET tqctl)
  set_target_properties(tqctl PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
endif()
