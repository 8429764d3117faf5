# Installation and the Debian package.
#
# cmake --install puts the program, its manual page and its documentation under the prefix
# (DESTDIR works as usual). With MATMUL_DEBIAN_PACKAGE (CMakeLists.txt) the same install is laid out as a Debian
# package wants it, and CPack makes the .deb: the manual page and changelog compressed, a
# machine-readable copyright file in place of the licence text, the binary stripped and its
# library dependencies computed by dpkg-shlibdeps.

# The release's date is the one of the changelog's newest entry, which must be this version's:
# the manual page carries it, and the release files are dated by it (the Makefile reads the same
# line), so that the same sources always make the same bytes, whenever and wherever they are
# built, with or without the project's git history.
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^matmul \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "doc/changelog does not begin with version ${PROJECT_VERSION}: ${changelog_head}")
endif()
file(STRINGS ${PROJECT_SOURCE_DIR}/doc/changelog changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "doc/changelog: no date in its newest entry's trailer: ${changelog_trailer}")
endif()
set(release_day ${CMAKE_MATCH_1})
set(release_month ${CMAKE_MATCH_2})
set(release_year ${CMAKE_MATCH_3})
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND months ${release_month} release_month)
math(EXPR release_month "${release_month} + 1")
if(release_month LESS 10)
  set(release_month 0${release_month})
endif()
if(release_day LESS 10 AND NOT release_day MATCHES "^0")
  set(release_day 0${release_day})
endif()
set(MATMUL_RELEASE_DATE ${release_year}-${release_month}-${release_day})
configure_file(${PROJECT_SOURCE_DIR}/doc/matmul.1.in ${PROJECT_BINARY_DIR}/matmul.1 @ONLY)
# The AppStream component, by which software centres (GNOME Software, KDE Discover) list the
# program; its name is its id. The id's domain is a placeholder, as the maintainer's address is.
set(MATMUL_APPSTREAM_ID org.example.matmul)
configure_file(${PROJECT_SOURCE_DIR}/doc/matmul.metainfo.xml.in
  ${PROJECT_BINARY_DIR}/${MATMUL_APPSTREAM_ID}.metainfo.xml @ONLY)

# Directories the install makes are 0755 whatever the umask, as the files' own modes are: CMake
# asks mkdir for 0755, but mkdir takes the umask off. So the directories that are not there yet
# are noted first and set to 0755 at the end; those that were there before are left as they are.
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/matmul)
set(install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${doc_dir}
  ${CMAKE_INSTALL_DATADIR}/applications ${CMAKE_INSTALL_DATADIR}/metainfo)
install(CODE "set(matmul_install_dirs \"${install_dirs}\")")
install(CODE [[
  set(matmul_made_dirs "")
  foreach(dir IN LISTS matmul_install_dirs)
    set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
    while(NOT EXISTS "${path}")
      list(APPEND matmul_made_dirs "${path}")
      get_filename_component(path "${path}" DIRECTORY)
    endwhile()
  endforeach()
]])
install(TARGETS matmul RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The desktop entry, for desktops on Linux and the BSDs: it opens a terminal window for the
# program, which is what the closing wait is for.
install(FILES ${PROJECT_SOURCE_DIR}/doc/matmul.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_BINARY_DIR}/${MATMUL_APPSTREAM_ID}.metainfo.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Called last, once everything is installed.
macro(matmul_set_made_dirs_0755)
  install(CODE [[
    if(matmul_made_dirs)
      file(CHMOD ${matmul_made_dirs} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  ]])
endmacro()

if(NOT MATMUL_DEBIAN_PACKAGE)
  install(FILES ${PROJECT_BINARY_DIR}/matmul.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
    DESTINATION ${doc_dir})
  matmul_set_made_dirs_0755()
  return()
endif()

# The one who answers for the package. The default is a placeholder, not an address anyone
# reads: a packager sets it at configure (-DMATMUL_MAINTAINER="Name <address>").
set(MATMUL_MAINTAINER "the matmul authors <matmul@example.org>" CACHE STRING
  "Maintainer of the Debian package")

# gzip -n leaves out the name and time, so the same text always compresses to the same bytes.
find_program(GZIP gzip REQUIRED)
# Debian compresses the manual page, the changelog and any document larger than about 4 KiB.
set(compressed "")
foreach(source ${PROJECT_BINARY_DIR}/matmul.1 ${PROJECT_SOURCE_DIR}/doc/changelog
               ${PROJECT_SOURCE_DIR}/README.md)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${name}.gz
    COMMAND ${GZIP} -9 -n -c ${source} > ${PROJECT_BINARY_DIR}/${name}.gz
    DEPENDS ${source} VERBATIM)
  list(APPEND compressed ${PROJECT_BINARY_DIR}/${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})
install(FILES ${PROJECT_BINARY_DIR}/matmul.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_BINARY_DIR}/changelog.gz ${PROJECT_BINARY_DIR}/README.md.gz
  ${PROJECT_SOURCE_DIR}/doc/copyright DESTINATION ${doc_dir})
matmul_set_made_dirs_0755()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME matmul)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${MATMUL_MAINTAINER}")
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
window opened for it stays open. It gives the terminal back the mode it
found, with whatever someone else changed meanwhile, whatever ends the
wait short of SIGKILL. A desktop entry opens it in a terminal window.")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
