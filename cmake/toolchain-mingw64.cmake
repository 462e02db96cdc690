# Cross build for 64-bit Windows with Debian's mingw-w64 (the -posix
# compilers, whose libstdc++ has std::thread and std::mutex). Every program
# links the GCC runtime, libstdc++ and winpthread statically, so each .exe
# runs on its own. Install the compilers and Wine with
# scripts/install-windows-toolchain.sh.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SHOPDESK_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER ${SHOPDESK_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER ${SHOPDESK_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER ${SHOPDESK_MINGW_TRIPLE}-windres)

# Headers and libraries come from the mingw tree only; the host's
# /usr/include must never leak into a Windows compile.
set(CMAKE_FIND_ROOT_PATH /usr/${SHOPDESK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A batch of sources compiled as one (cmake/UnityBuild.cmake) emits the
# sections of all its files into one object: the big-object form lifts
# COFF's limit of 32,767 sections per object to 2^31.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj")

# GCC 12 for mingw emits C++23's inline std::type_info::operator== into
# objects that also link the static libstdc++, which defines it out of line
# (GCC bug 110572, fixed in 13): both are the same code, so let one win.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")

