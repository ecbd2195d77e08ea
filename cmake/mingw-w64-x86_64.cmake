# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads,
# so std::thread and std::mutex work), targeting Windows 10 and later.
#
#   cmake -S . -B build-win64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#     -DNARV_WIN_DEPS_PREFIX="$(bash scripts/build-windows-deps.sh)"
#
# NARV_WIN_DEPS_PREFIX is the directory that scripts/build-windows-deps.sh
# fills with the static OpenSSL, libcurl, utf8proc, zlib and GoogleTest
# (and a link to Boost's headers). When it is given neither as a cache
# variable nor in the environment, the script is asked for it.
#
# The executables link libgcc, libstdc++ and winpthread statically, so they
# need only the DLLs that come with Windows.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 10.0)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(NARV_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${NARV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NARV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NARV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${NARV_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${NARV_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "Ranlib")

# The dependency prefix. try_compile projects re-read this file without the
# cache, so the environment carries the value to them.
if(NOT NARV_WIN_DEPS_PREFIX AND DEFINED ENV{NARV_WIN_DEPS_PREFIX})
  set(NARV_WIN_DEPS_PREFIX "$ENV{NARV_WIN_DEPS_PREFIX}")
endif()
if(NOT NARV_WIN_DEPS_PREFIX)
  execute_process(
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/../scripts/build-windows-deps.sh" --print-prefix
    OUTPUT_VARIABLE NARV_WIN_DEPS_PREFIX
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _narv_prefix_result)
  if(NOT _narv_prefix_result EQUAL 0)
    message(FATAL_ERROR "The Windows dependencies are not built: run scripts/build-windows-deps.sh "
                        "or pass -DNARV_WIN_DEPS_PREFIX=<dir>")
  endif()
endif()
set(NARV_WIN_DEPS_PREFIX "${NARV_WIN_DEPS_PREFIX}" CACHE PATH
    "Prefix holding the Windows builds of the dependencies")
set(ENV{NARV_WIN_DEPS_PREFIX} "${NARV_WIN_DEPS_PREFIX}")

# Look for libraries, headers and packages only in the mingw-w64 system
# directory and the dependency prefix, never among the host's; programs are
# the host's.
set(CMAKE_FIND_ROOT_PATH "${NARV_WIN_DEPS_PREFIX}" /usr/${NARV_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${NARV_WIN_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Static OpenSSL: FindOpenSSL then also links the Windows libraries it uses.
set(OPENSSL_USE_STATIC_LIBS TRUE)

# Windows 10 and later.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Programs built for Windows run under Wine when CMake or CTest must run them.
find_program(NARV_WINE NAMES wine64 wine)
if(NARV_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${NARV_WINE}")
endif()
