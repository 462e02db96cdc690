# One warning set for every target of ours; third-party code (SQLite) opts out.
add_library(shopdesk_warnings INTERFACE)
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(shopdesk_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual
    -Wimplicit-fallthrough)
  # Off for a user's or packager's build, whose compiler may warn about
  # things ours does not; the test command and CI turn it on
  # (cmake/test-settings.cmake).
  option(SHOPDESK_WERROR "Treat warnings as errors" OFF)
  if(SHOPDESK_WERROR)
    target_compile_options(shopdesk_warnings INTERFACE -Werror)
    # GCC 12 at -O3 reports -Wrestrict inside libstdc++ for every
    # "literal" + std::string (GCC bug 105329): still shown, never fatal.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(shopdesk_warnings INTERFACE -Wno-error=restrict)
    endif()
  endif()
endif()
