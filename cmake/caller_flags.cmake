# The caller's flags, however given (CXXFLAGS and LDFLAGS from the environment, which CMake
# takes at the first configure of a build directory and keeps in its cache, -DCMAKE_CXX_FLAGS,
# -DCMAKE_EXE_LINKER_FLAGS, a toolchain file's), go after every flag of the project's own, once
# each, so that where they disagree with the project's optimization or hardening, the caller's
# win. CMake would put them first, so they are taken out of CMAKE_CXX_FLAGS and
# CMAKE_EXE_LINKER_FLAGS here (the cache keeps them) and given back at the end. CPPFLAGS, which
# CMake ignores, is read from the environment as CMake reads the other two, kept in the cache
# the same way, and goes on compile lines alone.
set(MATMUL_CPPFLAGS "$ENV{CPPFLAGS}" CACHE STRING "CPPFLAGS of the first configure, after the project's flags")
set(matmul_caller_cxx_flags "${CMAKE_CXX_FLAGS}")
set(matmul_caller_link_flags "${CMAKE_EXE_LINKER_FLAGS}")
separate_arguments(matmul_caller_compile_options UNIX_COMMAND "${MATMUL_CPPFLAGS} ${matmul_caller_cxx_flags}")
separate_arguments(matmul_caller_link_options UNIX_COMMAND "${matmul_caller_cxx_flags} ${matmul_caller_link_flags}")
set(CMAKE_CXX_FLAGS "")
set(CMAKE_EXE_LINKER_FLAGS "")
# CMake's checks (check_cxx_compiler_flag and the like) build with these instead, so that they
# still judge the compiler as the caller runs it.
set(CMAKE_REQUIRED_FLAGS "${MATMUL_CPPFLAGS} ${matmul_caller_cxx_flags}")
set(CMAKE_REQUIRED_LINK_OPTIONS ${matmul_caller_link_options})

# Whether the compiler takes `flag` on compile (COMPILE) or link (LINK) lines and uses it for
# the target. clang takes a flag that does nothing for the target with a warning that it went
# unused, which would then come with every compile: clang 16 says so of -fstack-clash-protection
# for macOS.
include(CheckCXXSourceCompiles)
include(CMakePushCheckState)
function(matmul_check_flag kind flag result)
  cmake_push_check_state()
  if(kind STREQUAL "COMPILE")
    string(APPEND CMAKE_REQUIRED_FLAGS " ${flag}")
  else()
    list(APPEND CMAKE_REQUIRED_LINK_OPTIONS ${flag})
  endif()
  check_cxx_source_compiles("int main() { return 0; }" ${result}
    FAIL_REGEX "argument unused during compilation")
  cmake_pop_check_state()
endfunction()

# Gives the caller's flags back, called once every flag of the project's own is given: as one
# group each, so that CMake keeps them whole; it would drop a flag of theirs that the project
# has given before, and the caller's choice could then be undone by an earlier flag of theirs.
macro(matmul_add_caller_flags)
  if(matmul_caller_compile_options)
    add_compile_options("SHELL:${MATMUL_CPPFLAGS} ${matmul_caller_cxx_flags}")
  endif()
  if(matmul_caller_link_options)
    add_link_options("SHELL:${matmul_caller_cxx_flags} ${matmul_caller_link_flags}")
  endif()
endmacro()
