# The same sources for 64-bit Windows, so that their tests run under wine64 where 32-bit
# Wine cannot (a kernel without 32-bit support). The product is the 32-bit build.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(NS_MINGW_TRIPLE x86_64-w64-mingw32)
# Debian keeps wine64 off the PATH; plain `wine` would pick wine32 when it is installed.
set(NS_WINE_LOADER wine64)
include(${CMAKE_CURRENT_LIST_DIR}/MinGWToolchain.cmake)
