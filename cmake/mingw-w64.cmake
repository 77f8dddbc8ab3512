# Cross build for 64-bit Windows with mingw-w64; the tests run under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake ...
# The -posix compilers: the default ones use the win32 thread model, which has
# no std::thread.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KYV_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KYV_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KYV_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KYV_MINGW_HOST}-windres)
set(CMAKE_AR ${KYV_MINGW_HOST}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KYV_MINGW_HOST}-ranlib CACHE FILEPATH "")

# The libraries built by scripts/build_win_deps.sh.
get_filename_component(KYV_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
if(NOT KYV_WIN_DEPS)
  set(KYV_WIN_DEPS "${KYV_ROOT}/build/win-deps/prefix")
endif()
set(CMAKE_FIND_ROOT_PATH /usr/${KYV_MINGW_HOST} ${KYV_WIN_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${KYV_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs are self-contained: no mingw run-time DLLs to find under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest and gtest_discover_tests run the programs through 64-bit Wine, in a
# Wine prefix of our own, quiet.
if(NOT KYV_WINEPREFIX)
  set(KYV_WINEPREFIX "${KYV_ROOT}/build/wine-prefix")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all WINEPREFIX=${KYV_WINEPREFIX} /usr/lib/wine/wine64)
