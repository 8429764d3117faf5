# Shared by the macOS toolchain files: Zig's C++ compiler, which carries macOS's C library
# headers and a Mach-O linker, for the target `matmul_zig_target` (x86_64-macos, aarch64-macos)
# that the including file sets, with CMAKE_SYSTEM_PROCESSOR. MATMUL_ZIG names the zig program
# (scripts/check-macos installs one). What is built can only be looked at here, not run.
set(CMAKE_SYSTEM_NAME Darwin)
if(NOT MATMUL_ZIG)
  message(FATAL_ERROR "Set MATMUL_ZIG to the zig program (scripts/check-macos installs one)")
endif()
# CMake reads this file again for each of its checks, which must see the same compiler.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MATMUL_ZIG)

set(matmul_zig_run ${CMAKE_CURRENT_LIST_DIR}/../zig/zig-run ${MATMUL_ZIG})
set(CMAKE_CXX_COMPILER ${matmul_zig_run} c++ -target ${matmul_zig_target})
# Zig's own archiver: the system's would write an archive without the Mach-O symbol index.
list(JOIN matmul_zig_run " " matmul_zig_command)
set(CMAKE_CXX_ARCHIVE_CREATE "${matmul_zig_command} ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_APPEND "${matmul_zig_command} ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
set(CMAKE_CXX_ARCHIVE_FINISH "${matmul_zig_command} ranlib <TARGET>")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
