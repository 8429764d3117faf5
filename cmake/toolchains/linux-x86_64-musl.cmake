# x86_64 Linux with musl, the C library of Alpine and of static Linux programs, and LLVM's libc++,
# both carried by Zig's toolchain (MATMUL_ZIG names the zig program, which scripts/install-zig
# installs). Zig links a musl program statically, so the build machine runs it as it is: to CMake
# this is no cross build, and the tests need no emulator.
if(NOT MATMUL_ZIG)
  message(FATAL_ERROR "Set MATMUL_ZIG to the zig program (scripts/install-zig installs one)")
endif()
# CMake reads this file again for each of its checks, which must see the same compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MATMUL_ZIG)

set(matmul_zig_run ${CMAKE_CURRENT_LIST_DIR}/../zig/zig-run ${MATMUL_ZIG})
set(CMAKE_C_COMPILER ${matmul_zig_run} cc -target x86_64-linux-musl)  # GoogleTest asks for C too
set(CMAKE_CXX_COMPILER ${matmul_zig_run} c++ -target x86_64-linux-musl)

# The installed GoogleTest is built for glibc and libstdc++; the tests build their own.
set(MATMUL_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)
