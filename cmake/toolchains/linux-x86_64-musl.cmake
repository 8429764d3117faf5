# x86_64 Linux with musl and libc++, through Zig's toolchain. The build machine runs what it
# builds as it is, static: to CMake this is no cross build, and the tests need no emulator.
set(matmul_zig_target x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
