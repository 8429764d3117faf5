# macOS on Apple's own processors, with Zig's toolchain: compiled and linked here, never run.
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(matmul_zig_target aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/macos.cmake)
