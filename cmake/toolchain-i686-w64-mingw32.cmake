# The native 32-bit Windows build with Debian's MinGW-w64 (scripts/install-deps.sh windows):
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake
# Its tests run under 32-bit Wine, which needs a kernel that runs 32-bit programs.
set(CMAKE_SYSTEM_PROCESSOR x86)
set(NS_MINGW_TRIPLE i686-w64-mingw32)
set(NS_WINE_LOADER wine)
include(${CMAKE_CURRENT_LIST_DIR}/MinGWToolchain.cmake)
