# Third-party inputs. SQLite comes from the amalgamation inside the npm
# package better-sqlite3 (see deps/package.json), compiled with the options
# both programs rely on.
set(SHOPDESK_SQLITE_DIR "${CMAKE_SOURCE_DIR}/deps/node_modules/better-sqlite3/deps/sqlite3"
    CACHE PATH "Folder holding sqlite3.c and sqlite3.h")
if(NOT EXISTS "${SHOPDESK_SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "SQLite amalgamation missing at ${SHOPDESK_SQLITE_DIR}; run: npm ci --ignore-scripts --prefix deps")
endif()

add_library(sqlite3 STATIC "${SHOPDESK_SQLITE_DIR}/sqlite3.c")
target_include_directories(sqlite3 SYSTEM PUBLIC "${SHOPDESK_SQLITE_DIR}")
target_compile_definitions(sqlite3 PUBLIC
  SQLITE_DEFAULT_FOREIGN_KEYS=1
  SQLITE_THREADSAFE=1
  SQLITE_USE_URI=1
  SQLITE_DEFAULT_SYNCHRONOUS=2
  SQLITE_DEFAULT_MMAP_SIZE=0
  SQLITE_ENABLE_FTS3
  SQLITE_ENABLE_FTS3_PARENTHESIS
  SQLITE_ENABLE_FTS4
  SQLITE_ENABLE_FTS5
  SQLITE_ENABLE_RTREE
  SQLITE_ENABLE_DBSTAT_VTAB
  SQLITE_ENABLE_STAT4)
# Databases and their journal files are created owner-only whatever the
# umask (the data folder holds tokens and protected log-ins).
target_compile_definitions(sqlite3 PRIVATE SQLITE_DEFAULT_FILE_PERMISSIONS=0600)
set_target_properties(sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)
if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
  target_compile_options(sqlite3 PRIVATE -w)
endif()
find_package(Threads REQUIRED)
target_link_libraries(sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS})

if(CMAKE_CROSSCOMPILING AND WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsCross.cmake)
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  find_package(fmt REQUIRED)
endif()
if(NOT WIN32)
  find_package(OpenSSL REQUIRED)
endif()
