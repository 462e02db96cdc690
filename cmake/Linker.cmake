# Test trees link about a hundred programs, each with the whole desktop
# library in it; GNU ld takes seconds for each, mold a fraction of one.
# The test settings turn it on; a release tree links with the system's
# default linker. mold cannot write Windows programs.
option(SHOPDESK_MOLD "Link with mold when it is installed" OFF)
if(SHOPDESK_MOLD AND NOT WIN32)
  find_program(SHOPDESK_MOLD_PROGRAM mold)
  if(SHOPDESK_MOLD_PROGRAM)
    add_link_options(-fuse-ld=mold)
  else()
    message(STATUS "mold not found: linking with the default linker")
  endif()
endif()
