# Sanitizer builds: every target of the tree, SQLite included, compiled and
# linked with the chosen sanitizers, so a report can point anywhere a test
# reaches.
#   -DSHOPDESK_SANITIZE=address;undefined   memory errors and undefined behaviour
#   -DSHOPDESK_SANITIZE=thread              data races (not combinable with address)
#   -DSHOPDESK_FUZZ=ON                      the fuzz targets (address;undefined unless set)
set(SHOPDESK_SANITIZE "" CACHE STRING "Sanitizers for every target: address;undefined, or thread")

# The fuzz targets (fuzz/) need libFuzzer's coverage hooks in every library
# they reach, and a memory-error sanitizer to turn silent damage into a crash.
option(SHOPDESK_FUZZ "Build the libFuzzer targets in fuzz/ (Clang only)" OFF)
if(SHOPDESK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "SHOPDESK_FUZZ needs Clang (libFuzzer), e.g. CXX=clang++-19 CC=clang-19")
  endif()
  if(NOT SHOPDESK_SANITIZE)
    set(SHOPDESK_SANITIZE address undefined)
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(SHOPDESK_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    message(FATAL_ERROR "SHOPDESK_SANITIZE needs GCC or Clang")
  endif()
  if("thread" IN_LIST SHOPDESK_SANITIZE AND "address" IN_LIST SHOPDESK_SANITIZE)
    message(FATAL_ERROR "SHOPDESK_SANITIZE: thread and address cannot be combined")
  endif()
  list(JOIN SHOPDESK_SANITIZE "," _shopdesk_sanitizers)
  # A finding must fail the test that caused it, not scroll past in its log.
  # Line tables are all a report's stack needs (file and line of each frame).
  add_compile_options(-fsanitize=${_shopdesk_sanitizers} -fno-sanitize-recover=all -fno-omit-frame-pointer -g1)
  add_link_options(-fsanitize=${_shopdesk_sanitizers})
  # GCC's flow analysis sees through the sanitizers' checks badly and warns
  # of uninitialised values it cannot rule out; the plain build still checks.
  # Likewise GCC 12 takes an instrumented coroutine frame's own sized
  # operator delete for a mismatch with the frame's allocation.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  endif()
  # asio brackets every handler call with std::atomic_thread_fence, which
  # ThreadSanitizer does not model (GCC refuses it under -Werror=tsan). The
  # hand-over of a handler between threads is made under the scheduler's
  # mutex, which it does see; the fences only repeat that ordering, so the
  # instrumented build goes without them.
  if("thread" IN_LIST SHOPDESK_SANITIZE)
    add_compile_definitions(ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()
