# What a Windows cross build needs that the host's packages cannot give it:
# header-only nlohmann-json, fmt and asio exposed from a private copy (their host
# CMake packages point at /usr/include, which would drag glibc's headers into
# a mingw compile), GoogleTest built from Debian's sources, and CTest running
# every test program under Wine.

# Header-only libraries, copied once per configure into the build tree.
set(SHOPDESK_CROSS_INCLUDE "${CMAKE_BINARY_DIR}/cross-include")
set(SHOPDESK_HOST_INCLUDE "/usr/include" CACHE PATH "Where the host keeps the nlohmann and fmt headers")
foreach(lib nlohmann fmt asio)
  if(NOT EXISTS "${SHOPDESK_HOST_INCLUDE}/${lib}")
    message(FATAL_ERROR "${SHOPDESK_HOST_INCLUDE}/${lib} missing: install nlohmann-json3-dev, libfmt-dev and libasio-dev")
  endif()
  file(COPY "${SHOPDESK_HOST_INCLUDE}/${lib}" DESTINATION "${SHOPDESK_CROSS_INCLUDE}")
endforeach()
# asio (header-only as well) for the desktop program's runtime.
foreach(header asio.hpp)
  if(NOT EXISTS "${SHOPDESK_HOST_INCLUDE}/${header}")
    message(FATAL_ERROR "${SHOPDESK_HOST_INCLUDE}/${header} missing: install libasio-dev")
  endif()
  file(COPY "${SHOPDESK_HOST_INCLUDE}/${header}" DESTINATION "${SHOPDESK_CROSS_INCLUDE}")
endforeach()

file(STRINGS "${SHOPDESK_CROSS_INCLUDE}/nlohmann/detail/abi_macros.hpp" _json_major REGEX "#define NLOHMANN_JSON_VERSION_MAJOR ")
file(STRINGS "${SHOPDESK_CROSS_INCLUDE}/nlohmann/detail/abi_macros.hpp" _json_minor REGEX "#define NLOHMANN_JSON_VERSION_MINOR ")
string(REGEX REPLACE ".*_VERSION_M[A-Z]+ +([0-9]+).*" "\\1" _json_major "${_json_major}")
string(REGEX REPLACE ".*_VERSION_M[A-Z]+ +([0-9]+).*" "\\1" _json_minor "${_json_minor}")
if("${_json_major}.${_json_minor}" VERSION_LESS 3.10)
  message(FATAL_ERROR "nlohmann-json 3.10 or later required, found ${_json_major}.${_json_minor}")
endif()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${SHOPDESK_CROSS_INCLUDE}"
  INTERFACE_INCLUDE_DIRECTORIES "${SHOPDESK_CROSS_INCLUDE}")

# Debian ships fmt's headers and a Linux library only; in header-only mode
# the headers are the whole library.
add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES
  INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${SHOPDESK_CROSS_INCLUDE}"
  INTERFACE_INCLUDE_DIRECTORIES "${SHOPDESK_CROSS_INCLUDE}"
  INTERFACE_COMPILE_DEFINITIONS "FMT_HEADER_ONLY=1")

if(BUILD_TESTING)
  set(SHOPDESK_GOOGLETEST_SOURCE "/usr/src/googletest" CACHE PATH "GoogleTest sources (Debian package googletest)")
  if(NOT EXISTS "${SHOPDESK_GOOGLETEST_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "GoogleTest sources missing at ${SHOPDESK_GOOGLETEST_SOURCE}: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory("${SHOPDESK_GOOGLETEST_SOURCE}" "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
  foreach(t gtest gtest_main gmock gmock_main)
    target_compile_options(${t} PRIVATE -w)
    if(NOT TARGET GTest::${t})
      add_library(GTest::${t} ALIAS ${t})
    endif()
  endforeach()

  # Every test program runs as `wine-run.sh PREFIX program.exe ...`, with a
  # Wine prefix of its own inside this build folder (how CTest runs them:
  # cmake/WindowsTests.cmake).
  set(SHOPDESK_WINEPREFIX "${CMAKE_BINARY_DIR}/wine-prefix")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh;${SHOPDESK_WINEPREFIX}")
  # Making a prefix takes a minute: do it now rather than inside the first
  # test, whose time limit it would eat.
  execute_process(COMMAND "${CMAKE_SOURCE_DIR}/scripts/wine-run.sh" "${SHOPDESK_WINEPREFIX}" --init
                  RESULT_VARIABLE _wine_init)
  if(NOT _wine_init EQUAL 0)
    message(FATAL_ERROR "Could not prepare the Wine prefix ${SHOPDESK_WINEPREFIX}; install Wine with scripts/install-windows-toolchain.sh")
  endif()
endif()
