# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (the posix-thread variant, which
# std::thread and std::jthread need).
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
#         -DTRAVIK_WINDOWS_DEPS=<prefix holding the Windows builds of the libraries> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(_triplet x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${_triplet}-windres)
set(CMAKE_AR ${_triplet}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_triplet}-ranlib CACHE FILEPATH "")

# Passed on to try_compile projects too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TRAVIK_WINDOWS_DEPS)
if(NOT TRAVIK_WINDOWS_DEPS AND DEFINED ENV{TRAVIK_WINDOWS_DEPS})
    set(TRAVIK_WINDOWS_DEPS "$ENV{TRAVIK_WINDOWS_DEPS}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${_triplet})
if(TRAVIK_WINDOWS_DEPS)
    list(APPEND CMAKE_FIND_ROOT_PATH "${TRAVIK_WINDOWS_DEPS}")
    list(APPEND CMAKE_PREFIX_PATH "${TRAVIK_WINDOWS_DEPS}")
endif()
# Programs (moc, rcc, uic, pkg-config) run on this machine; libraries and headers are Windows'.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must only see the Windows libraries' .pc files, never the host's.
if(TRAVIK_WINDOWS_DEPS)
    set(ENV{PKG_CONFIG_LIBDIR} "${TRAVIK_WINDOWS_DEPS}/lib/pkgconfig")
    set(ENV{PKG_CONFIG_PATH} "")
    set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
endif()
