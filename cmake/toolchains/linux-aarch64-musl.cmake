# 64-bit Arm Linux with musl and libc++, through Zig's toolchain, run under qemu-aarch64: with no
# -L, since a static program asks for no library of the guest's. Looked for, not required, as
# for the other cross builds (linux-cross.cmake): the release binaries run nothing.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(matmul_zig_target aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/linux-musl.cmake)
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(matmul_qemu_path qemu-aarch64)
  if(matmul_qemu_path)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${matmul_qemu_path})
  endif()
endif()
