# The build machine itself, with clang and LLVM's C++ library (Debian's libc++-dev and
# libc++abi-dev) instead of GCC's: a C++20 library that lacks what libstdc++ has, as Apple's
# toolchains do.
set(CMAKE_C_COMPILER clang)  # GoogleTest's project asks for C as well
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_CXX_FLAGS_INIT -stdlib=libc++)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-stdlib=libc++")
# The installed GoogleTest is built against libstdc++; the tests build their own.
set(MATMUL_GTEST_FROM_SOURCE ON CACHE BOOL "" FORCE)
