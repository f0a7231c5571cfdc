# Cross-compiles for 64-bit ARM Linux with Debian's cross toolchain (g++-aarch64-linux-gnu,
# libc6-dev-arm64-cross), as scripts/build-portable does for its aarch64 target:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake ...
#
# The compilers know their own headers and C library (/usr/aarch64-linux-gnu), so no
# CMAKE_FIND_ROOT_PATH is set: with it, every search path would be re-rooted under that
# folder, and the static libraries that Portable.cmake looks for in DORVS_PORTABLE_PREFIX
# would not be found. Libraries are named by full path or by prefix instead.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# ar, ranlib and strip (for install --strip) are found by the compilers' prefix.
