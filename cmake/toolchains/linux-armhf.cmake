# 32-bit Arm Linux (hard float), with Debian's g++-arm-linux-gnueabihf, run under qemu-arm.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(matmul_triple arm-linux-gnueabihf)
set(matmul_qemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
