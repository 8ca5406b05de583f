# Cross-builds KORVEX! for Windows (64-bit) with mingw-w64 on Debian:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# The -posix compilers: their C++ library has std::mutex and std::thread,
# which GoogleTest needs. Linked statically, the programs need no DLL but the
# system's own (KERNEL32, msvcrt).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KORVEX_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KORVEX_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVEX_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVEX_MINGW}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${KORVEX_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
