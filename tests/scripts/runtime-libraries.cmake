# Fails if the program needs a C++ runtime library when it runs: it uses no symbol of one, and
# linked as needed it loads none, which is what keeps its start as cheap as a C program's.
#   cmake -DOBJDUMP=objdump -DPROGRAM=path/to/matmul [-DASSERTIONS=flag] -P runtime-libraries.cmake
# ASSERTIONS names the caller's flag that turns on the C++ library's own checks (Fedora's and
# Arch's -D_GLIBCXX_ASSERTIONS): their failure handler lives in the runtime's shared library,
# which the program then needs by the caller's choice, so the test is skipped, saying why.
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed: ${errors}")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${headers}")
list(TRANSFORM needed REPLACE "NEEDED +" "")
message(STATUS "${PROGRAM} needs: ${needed}")
foreach(library IN LISTS needed)
  if(library MATCHES "lib(std)?c\\+\\+|libsupc\\+\\+|libgcc_s|libunwind")
    if(ASSERTIONS)
      message("Skipped: ${ASSERTIONS}, among the caller's flags, has the C++ library check "
        "the program's use of it, with a handler in ${library}")
      return()
    endif()
    message(FATAL_ERROR "${PROGRAM} needs a C++ runtime library at run time: ${library}")
  endif()
endforeach()
