# Cross build of xtls.exe for 64-bit Windows with the MinGW-w64 compiler of
# the POSIX thread model (std::thread and friends through winpthread):
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(XTLS_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${XTLS_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XTLS_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${XTLS_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${XTLS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs built here run under wine64 (CTest and try_run use it).
find_program(XTLS_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(XTLS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${XTLS_WINE})
endif()
