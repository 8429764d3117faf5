# 32-bit x86 Linux, with Debian's g++-i686-linux-gnu.
#
# Not run under qemu-i386, which (in Debian 12) hangs in a child after fork, as the end-to-end
# tests do. An x86_64 kernel runs 32-bit x86 programs itself; only their libraries are missing
# from the build machine, so the cross toolchain's own dynamic loader starts them, with the
# cross libraries as its library path.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(matmul_triple i686-linux-gnu)
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/i686-linux-gnu/lib/ld-linux.so.2
  --library-path /usr/i686-linux-gnu/lib)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
