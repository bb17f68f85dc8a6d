# Cross-compiling the Windows programs (x86-64) with Debian's mingw-w64, POSIX thread model:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/windows-toolchain.cmake
# The third-party libraries come from scripts/windows-deps.sh, built from Debian's source
# packages into ORVELO_WINDOWS_DEPS; zlib comes from Debian's mingw package.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORVELO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORVELO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVELO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_ASM_COMPILER ${ORVELO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_RC_COMPILER ${ORVELO_MINGW_TRIPLET}-windres)

if(NOT ORVELO_WINDOWS_DEPS)
  if(DEFINED ENV{ORVELO_WINDOWS_DEPS})
    set(ORVELO_WINDOWS_DEPS "$ENV{ORVELO_WINDOWS_DEPS}")
  else()
    set(ORVELO_WINDOWS_DEPS "$ENV{HOME}/.cache/orvelo/windows-deps")
  endif()
endif()
# Try-compiles see the toolchain file again: hand them the folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVELO_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH "${ORVELO_WINDOWS_DEPS}" /usr/${ORVELO_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# zlib's pkg-config file comes with Debian's mingw package.
set(ENV{PKG_CONFIG_LIBDIR} "${ORVELO_WINDOWS_DEPS}/lib/pkgconfig:/usr/${ORVELO_MINGW_TRIPLET}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Every .exe runs on its own: the C and C++ runtimes and winpthreads are linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# No emulator: nothing built here runs while building. The test programs run under Wine
# from the Linux build's suite (tests/windows), each in a Wine prefix that it makes.
