# Each target's sources compile in batches, one compiler run per batch.
# Most of a file's compile time goes to the same templates of the same
# headers (nlohmann-json, fmt, asio's coroutines, GoogleTest), instantiated,
# optimised and emitted once per compiler run: a batch costs little more than
# its largest file. Batches of 32, not 8: from scratch the release programs
# then take 30% less processor time, the test tree 13%, the fuzzing tree 18%
# and the AddressSanitizer tree 8%, for about half as much more memory per
# compile (2.7 GB at most, in the AddressSanitizer tree). A tree that is
# edited file by file can turn batches off (-DSHOPDESK_UNITY_BUILD=OFF); then
# each file compiles alone.
#
# A file in a batch shares its translation unit with its neighbours, so names
# of a file's own (anonymous namespace, static) must not repeat in another
# file of the same target; the build fails when they do. Files whose source
# properties set their own compile options are left out by CMake itself.
option(SHOPDESK_UNITY_BUILD "Compile each target's sources in batches" ON)
if(SHOPDESK_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(SHOPDESK_UNITY_BATCH_SIZE 32 CACHE STRING "Source files compiled as one")
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${SHOPDESK_UNITY_BATCH_SIZE})
  # GCC takes a type defined in a batched file for one defined in a header,
  # and then warns that a coroutine frame or lambda closure of it has a
  # member of internal linkage, which is only true of headers.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  # GCC 12 takes the operator delete of asio's coroutine frames for a
  # mismatch with their operator new once a batch inlines enough of one
  # frame's life into one function (the sanitizer builds meet the same).
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>)
endif()
