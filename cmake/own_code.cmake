# The flags of the project's own code, each a target to link: matmul_own_code(target) gives a
# target of the program all three, the tests take the warnings alone.
# Every target of the project, tests included, builds warning-free under these.
add_library(matmul_warnings INTERFACE)
target_compile_options(matmul_warnings INTERFACE -Wall -Wextra -Wpedantic -Wconversion
  $<$<BOOL:${MATMUL_WERROR}>:-Werror>)

# The program's own code (not the tests, whose C++ library headers need more) in strict POSIX:
# both compilers define _GNU_SOURCE for C++ by themselves, so it is taken away first.
add_library(matmul_strict_posix INTERFACE)
if(MATMUL_STRICT_POSIX AND NOT WIN32)
  target_compile_options(matmul_strict_posix INTERFACE -U_GNU_SOURCE -D_POSIX_C_SOURCE=200809L)
endif()

# The program itself uses neither exceptions nor run-time type information (every function is
# noexcept); built without them it links none of the C++ runtime's unwinder, demangler or
# terminate handler. The tests, which use both, are built as usual.
add_library(matmul_no_exceptions INTERFACE)
target_compile_options(matmul_no_exceptions INTERFACE -fno-exceptions -fno-rtti)

function(matmul_own_code target)
  target_link_libraries(${target} PRIVATE matmul_warnings matmul_strict_posix matmul_no_exceptions)
endfunction()
