# Cross-compiling for 64-bit Windows with MinGW-w64 (Debian: g++-mingw-w64-x86-64-posix).
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DORVANTA_CORES_ONLY=ON
#
# builds the Qt-free cores and their tests (make test-windows). With a Qt for
# Windows built for the same compiler, the whole system:
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DORVANTA_MINGW_ROOTS=/opt/Qt/6.4.2/mingw_64 -DQT_HOST_PATH=/opt/Qt/6.4.2/gcc_64
#
# (see docs/windows.md). The "posix" compilers carry the threads model that
# std::thread and std::mutex need; the "win32" ones lack them before GCC 13.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVANTA_MINGW_TRIPLET x86_64-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${ORVANTA_MINGW_TRIPLET}-g++-posix ${ORVANTA_MINGW_TRIPLET}-g++ REQUIRED)
find_program(CMAKE_C_COMPILER NAMES ${ORVANTA_MINGW_TRIPLET}-gcc-posix ${ORVANTA_MINGW_TRIPLET}-gcc)
find_program(CMAKE_RC_COMPILER NAMES ${ORVANTA_MINGW_TRIPLET}-windres)

# Headers and libraries for the target only (zlib from libz-mingw-w64-dev lives
# here); other prefixes built for the target, such as Qt's, are added with
# ORVANTA_MINGW_ROOTS (a list). Programs are the build machine's own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANTA_MINGW_ROOTS)
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANTA_MINGW_TRIPLET} ${ORVANTA_MINGW_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and anything else run at build time go through Wine where it is
# installed (Debian's wine64 keeps its loader out of PATH).
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(ORVANTA_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
    if(ORVANTA_WINE)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANTA_WINE})
    endif()
endif()
