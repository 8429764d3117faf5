# The hardening a distribution expects, for every target: position-independent executables,
# stack protection, probes that keep a large stack frame from jumping past the guard page
# (stack clash), branch targets marked for the processor's control-flow protection where the
# target has it (x86's CET), fortified C library calls in optimized builds (level 3 where the
# compiler has __builtin_dynamic_object_size, from GCC 12 and clang 9), and read-only
# relocations bound at start. The sanitizers replace fortification, and Windows has its own.
if(NOT WIN32)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  include(CheckPIESupported)
  check_pie_supported()
  add_compile_options(-fstack-protector-strong)
  # Each only where the compiler has it for the target: -fcf-protection is x86's alone. On
  # Debian 12 it protects nothing yet, and costs a little at every run: the C library's start
  # files carry no IBT/SHSTK note, so the linked program has none, and the processor enforces
  # nothing. It stays, since a toolchain whose start files have the note marks the program, and
  # then the protection is there without a change here.
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "matmul_has${flag}" has_flag)
    matmul_check_flag(COMPILE ${flag} ${has_flag})
    if(${has_flag})
      add_compile_options(${flag})
    endif()
  endforeach()
  string(FIND "${matmul_caller_compile_options}" "_FORTIFY_SOURCE" fortify_from_caller)
  if(NOT MATMUL_SANITIZE AND fortify_from_caller EQUAL -1)
    set(fortify_level 2)
    if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12)
       OR (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 9))
      set(fortify_level 3)
    endif()
    # Undefined first: some compilers define it on their own.
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=${fortify_level}>")
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  # Libraries are linked only where something of theirs is used: the program uses no symbol of
  # the C++ runtime's shared libraries, so it does not load them at all, which spares every run
  # the loading of libstdc++.so (ten times the rest of the run), while the runtime stays the
  # system's own, as distributions require. The test runtime_libraries fails if the program
  # ever needs one. Apple's linker has no such option (its like is -dead_strip_dylibs), so the
  # check leaves it out there.
  include(CheckLinkerFlag)
  check_linker_flag(CXX LINKER:--as-needed matmul_links_as_needed)
  if(matmul_links_as_needed)
    add_link_options(LINKER:--as-needed)
  endif()
endif()
