# The sanitizers and the fuzzer's coverage, on every target when asked for.
if(MATMUL_FUZZ)
  set(MATMUL_SANITIZE ON)
  # Coverage feedback for the fuzzer in every library it runs.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(MATMUL_SANITIZE)
  # Applied to every target, the program under test included; a report must end the process
  # rather than let it run on, so that no finding can pass as a success.
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${sanitize_flags})
  add_link_options(${sanitize_flags})
endif()
