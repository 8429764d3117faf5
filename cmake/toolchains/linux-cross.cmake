# Shared by the Linux cross toolchain files: Debian's cross compiler for `matmul_triple`
# (g++-<triple>, with its libraries under /usr/<triple>), and qemu-user to run what it builds.
# The including file sets matmul_triple, matmul_qemu (the qemu-user command's suffix) and
# CMAKE_SYSTEM_PROCESSOR; it may set CMAKE_CROSSCOMPILING_EMULATOR itself instead.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${matmul_triple}-gcc)  # GoogleTest's project asks for C as well
set(CMAKE_CXX_COMPILER ${matmul_triple}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${matmul_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The installed GoogleTest is built for the build machine; the tests build their own.
set(MATMUL_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)

# qemu-user started by name, with no binfmt registration (which needs privileges): ctest runs
# each test through it, and the tests start the program through it too. -L points it at the
# cross libraries, where the program's dynamic loader and libc are. Looked for, not required:
# CMake reads this file again for each compiler check, with none of the project's options, so
# only the tests, which run what is built, can tell whether they need it (tests/CMakeLists.txt);
# the release binaries run nothing, and are built without it.
# The guest's loader reads the build machine's /etc/ld.so.cache, which lists the libraries of
# any foreign architecture installed with dpkg (libc6:arm64, for the package's cross build);
# those are another release of the C library than the cross one beside its loader, and the
# two together hang a forked child. LD_LIBRARY_PATH, searched before the cache, keeps the
# guest on the cross libraries alone.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(matmul_qemu_path qemu-${matmul_qemu})
  if(matmul_qemu_path)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${matmul_qemu_path} -L /usr/${matmul_triple}
        -E LD_LIBRARY_PATH=/usr/${matmul_triple}/lib)
  endif()
endif()
