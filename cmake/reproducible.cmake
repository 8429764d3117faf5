# The release files must carry no trace of the directory they were built in (make package, make
# dist). Set here rather than passed in CXXFLAGS, which are split at blanks: the path may hold
# some.
if(MATMUL_REPRODUCIBLE)
  add_compile_options("-ffile-prefix-map=${PROJECT_SOURCE_DIR}=.")
endif()
