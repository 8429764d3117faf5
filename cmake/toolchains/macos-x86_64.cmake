# macOS on Intel processors, with Zig's toolchain: compiled and linked here, never run.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(matmul_zig_target x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
