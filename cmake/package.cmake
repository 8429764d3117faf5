# Installation and the Debian package.
#
# cmake --install puts the program, its manual page and its documentation under the prefix
# (DESTDIR works as usual). With MATMUL_DEBIAN_PACKAGE the same install is laid out as a Debian
# package wants it, and CPack makes the .deb: the manual page and changelog compressed, a
# machine-readable copyright file in place of the licence text, the binary stripped and its
# library dependencies computed by dpkg-shlibdeps.
option(MATMUL_DEBIAN_PACKAGE "Lay out the install for the Debian package (make package)" OFF)

# The manual page's date moves with the version, not with the day of the build.
set(MATMUL_RELEASE_DATE 2026-12-22)
configure_file(${PROJECT_SOURCE_DIR}/doc/matmul.1.in ${PROJECT_BINARY_DIR}/matmul.1 @ONLY)

install(TARGETS matmul RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/matmul)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${doc_dir})

if(NOT MATMUL_DEBIAN_PACKAGE)
  install(FILES ${PROJECT_BINARY_DIR}/matmul.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${doc_dir})
  return()
endif()

# The changelog's newest entry must be this version's.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^matmul \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/changelog does not begin with version ${PROJECT_VERSION}: ${changelog_head}")
endif()

# gzip -n leaves out the name and time, so the same text always compresses to the same bytes.
find_program(GZIP gzip REQUIRED)
foreach(page matmul.1 changelog)
  if(page STREQUAL "matmul.1")
    set(source ${PROJECT_BINARY_DIR}/matmul.1)
  else()
    set(source ${PROJECT_SOURCE_DIR}/doc/changelog)
  endif()
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${page}.gz
    COMMAND ${GZIP} -9 -n -c ${source} > ${PROJECT_BINARY_DIR}/${page}.gz
    DEPENDS ${source} VERBATIM)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/matmul.1.gz
  ${PROJECT_BINARY_DIR}/changelog.gz)
install(FILES ${PROJECT_BINARY_DIR}/matmul.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz ${PROJECT_SOURCE_DIR}/doc/copyright
  DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME matmul)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "the matmul authors <matmul@example.org>")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION math)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack indents every line after the first, which is the synopsis, by one blank itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "multiply a 2x3 by a 3x4 integer matrix at the terminal
matmul asks for the six elements of a 2x3 integer matrix and the twelve
elements of a 3x4 one, one prompt each, and prints their 2x4 product as a
right-aligned table. Elements are signed 32-bit integers and the product
wraps modulo 2^32. Its prompts and table are fixed, so scripts can compare
them byte for byte.
.
After the table it waits for one key at the terminal, so that a console
window opened for it stays open, and leaves the terminal in the mode it
found it, whatever ends the wait.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
