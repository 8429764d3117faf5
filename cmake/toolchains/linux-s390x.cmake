# 64-bit big-endian IBM Z Linux, with Debian's g++-s390x-linux-gnu, run under qemu-s390x.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(matmul_triple s390x-linux-gnu)
set(matmul_qemu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
