# What the MinGW-w64 toolchain files share; each sets NS_MINGW_TRIPLE and NS_WINE_LOADER
# first. The programs link the compiler's runtime statically, so they run under Wine or on
# Windows without DLLs beside them; ctest runs them through Wine.
set(CMAKE_SYSTEM_NAME Windows)

# The posix thread model: std::thread and std::mutex need it.
set(CMAKE_C_COMPILER ${NS_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${NS_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${NS_MINGW_TRIPLE}-windres)

# Libraries and headers come from the MinGW sysroot only; programs from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${NS_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in, and zlib's static library over its DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(ZLIB_USE_STATIC_LIBS ON)

find_program(NS_WINE NAMES ${NS_WINE_LOADER} PATHS /usr/lib/wine NO_CACHE)
if(NS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${NS_WINE})
endif()
