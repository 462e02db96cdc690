# The Windows test programs under Wine, included by tests/CMakeLists.txt in
# a cross build after GoogleTest.
#
# Each program runs once, all its cases in one Wine process, as one CTest
# test named after the program; GoogleTest's own output names every failing
# case. One Wine start per case meant thousands of short Wine processes a
# run, each booting into the server and most of the run's time spent
# starting them; listing the cases at build time ran every program under
# Wine once more. One case alone: GTEST_FILTER=Suite.Case on the ctest line,
# or the program through scripts/wine-run.sh with --gtest_filter.
#
# Every program needs the fixture "wine": the test wine.server starts the
# prefix's lasting wineserver and boots the prefix before the first program,
# wine.server-stop ends it after the last (scripts/wine-run.sh --persist,
# --stop).

# A whole program's time limit: the slowest program runs for about a minute
# on a loaded machine; a case that hangs still ends the run.
set(SHOPDESK_WINE_PROGRAM_TIMEOUT 900)
# Starting the server and booting the prefix, an update of the prefix after
# a Wine upgrade included (wine-run.sh waits up to 300 s for the boot).
set(SHOPDESK_WINE_SERVER_TIMEOUT 360)

add_test(NAME wine.server COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --persist)
set_tests_properties(wine.server PROPERTIES FIXTURES_SETUP wine TIMEOUT ${SHOPDESK_WINE_SERVER_TIMEOUT})
add_test(NAME wine.server-stop COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --stop)
set_tests_properties(wine.server-stop PROPERTIES FIXTURES_CLEANUP wine TIMEOUT ${SHOPDESK_WINE_SERVER_TIMEOUT})

# Stands in for GoogleTest's gtest_discover_tests(TARGET ...) in the test
# folders: the same call, one test for the whole program. The folder's
# PROPERTIES (labels) apply to it; discovery options have nothing to do.
# SHARDS N (ours) splits the program into N tests of its own, named
# TARGET.shard-I, each running every Nth case (GoogleTest's sharding) in a
# Wine process of its own, side by side: for a program whose cases wait on
# the network and the clock more than they compute, and none of which
# shares a name in the prefix (a registry key, a named object) with another.
function(gtest_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
    "TEST_PREFIX;TEST_SUFFIX;TEST_FILTER;WORKING_DIRECTORY;TEST_LIST;DISCOVERY_TIMEOUT;XML_OUTPUT_DIR;DISCOVERY_MODE;SHARDS"
    "EXTRA_ARGS;PROPERTIES")
  if(NOT arg_WORKING_DIRECTORY)
    set(arg_WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(filter)
  if(arg_TEST_FILTER)
    set(filter "--gtest_filter=${arg_TEST_FILTER}")
  endif()
  # The start marker: how wine-run.sh tells a death in Wine's start-up from
  # one in the program.
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/wine_start_marker.cpp)
  set(names ${target})
  if(arg_SHARDS AND arg_SHARDS GREATER 1)
    set(names)
    math(EXPR last "${arg_SHARDS} - 1")
    foreach(index RANGE ${last})
      list(APPEND names ${target}.shard-${index})
    endforeach()
  endif()
  set(index 0)
  foreach(name IN LISTS names)
    add_test(NAME ${name}
      COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} --marked $<TARGET_FILE:${target}> ${filter} ${arg_EXTRA_ARGS}
      WORKING_DIRECTORY "${arg_WORKING_DIRECTORY}")
    if(NOT name STREQUAL target)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "GTEST_TOTAL_SHARDS=${arg_SHARDS};GTEST_SHARD_INDEX=${index}")
      math(EXPR index "${index} + 1")
    endif()
    if(arg_PROPERTIES)
      set_tests_properties(${name} PROPERTIES ${arg_PROPERTIES})
    endif()
    # After the folder's properties: a case's time limit is not the program's.
    set_tests_properties(${name} PROPERTIES TIMEOUT ${SHOPDESK_WINE_PROGRAM_TIMEOUT})
    set_property(TEST ${name} APPEND PROPERTY FIXTURES_REQUIRED wine)
  endforeach()
  if(arg_TEST_LIST)
    set(${arg_TEST_LIST} ${names} PARENT_SCOPE)
  endif()
endfunction()
