# Shared by the musl toolchain files: Linux with musl, the C library of Alpine and of static Linux
# programs, and LLVM's libc++, both carried by Zig's toolchain, for the target
# `matmul_zig_target` (x86_64-linux-musl, aarch64-linux-musl) that the including file sets.
# MATMUL_ZIG names the zig program, which scripts/install-zig installs. Zig links a musl program
# statically, so it needs no library of the machine that runs it.
if(NOT MATMUL_ZIG)
  message(FATAL_ERROR "Set MATMUL_ZIG to the zig program (scripts/install-zig installs one)")
endif()
# CMake reads this file again for each of its checks, which must see the same compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MATMUL_ZIG)

set(matmul_zig_run ${CMAKE_CURRENT_LIST_DIR}/../zig/zig-run ${MATMUL_ZIG})
set(CMAKE_C_COMPILER ${matmul_zig_run} cc -target ${matmul_zig_target})  # GoogleTest asks for C too
set(CMAKE_CXX_COMPILER ${matmul_zig_run} c++ -target ${matmul_zig_target})

# The installed GoogleTest is built for glibc and libstdc++; the tests build their own.
set(MATMUL_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)

# LLVM's strip, which reads both targets' objects as LLVM's linker wrote them; binutils' strip
# reads only its own machine's, and CMake would take it where LLVM's is missing.
find_program(CMAKE_STRIP llvm-strip)
