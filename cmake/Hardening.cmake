# The hardening Debian gives its packages, for every target of the Linux
# build: stack protector, full RELRO with immediate binding, position-
# independent executables, and fortified libc calls where the build
# optimises (the checks need optimisation and warn without it). Sanitizer
# builds leave out the fortified calls, which hide accesses from them.
include(CheckPIESupported)
check_pie_supported()
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
if(NOT WIN32 AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  add_compile_options(-fstack-protector-strong)
  if(NOT SHOPDESK_SANITIZE)
    add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(-Wl,-z,relro,-z,now)
endif()
