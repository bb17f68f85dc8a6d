# The Windows programs link the static libraries that scripts/windows-deps.sh builds
# (see windows-toolchain.cmake): only static archives are found, never the import
# libraries of DLLs, and pkg-config answers with what a static library needs in turn
# (Libs.private: the Windows system libraries of libmicrohttpd and the like).
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
set(PKG_CONFIG_ARGN --static)
