# Each target's sources compile in batches, one compiler run per batch.
# Most of a file's compile time goes to the same templates of the same
# headers (nlohmann-json, fmt, asio's coroutines, GoogleTest), instantiated,
# optimised and emitted once per compiler run: a batch of eight files costs
# little more than its largest file. A tree that is edited file by file can
# turn it off (-DSHOPDESK_UNITY_BUILD=OFF); then each file compiles alone.
#
# A file in a batch shares its translation unit with its neighbours, so names
# of a file's own (anonymous namespace, static) must not repeat in another
# file of the same target; the build fails when they do. Files whose source
# properties set their own compile options are left out by CMake itself.
option(SHOPDESK_UNITY_BUILD "Compile each target's sources in batches" ON)
if(SHOPDESK_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  # GCC takes a type defined in a batched file for one defined in a header,
  # and then warns that a coroutine frame or lambda closure of it has a
  # member of internal linkage, which is only true of headers.
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-subobject-linkage>)
  # GCC 12 takes the operator delete of asio's coroutine frames for a
  # mismatch with their operator new once a batch inlines enough of one
  # frame's life into one function (the sanitizer builds meet the same).
  add_compile_options($<$<COMPILE_LANG_AND_ID:CXX,GNU>:-Wno-mismatched-new-delete>)
endif()
