# Installation and the Debian package.
#
# cmake --install puts the program, its manual page and its documentation under the prefix
# (DESTDIR works as usual). With MATMUL_DEBIAN_PACKAGE (CMakeLists.txt) the same install is laid out as a Debian
# package wants it, and CPack makes the .deb: the manual page and changelog compressed, a
# machine-readable copyright file in place of the licence text, the binary stripped and its
# library dependencies computed by dpkg-shlibdeps.

# The version and the date are those of the changelog's newest entry, which must be this
# version's, or a snapshot of it: the manual page and the AppStream component carry them, the
# package its version, and the release files are dated by it (the Makefile reads the same
# lines), so that the same sources always make the same bytes, whenever and wherever they are
# built. In a clone of the project's repository, a commit that is not the release's own is a
# snapshot, and its changelog is debian/changelog under the entry that names it
# (scripts/snapshot-entry); the source tarball made from it carries that changelog, so the
# tarball builds the same, with no git history.
find_program(MATMUL_SH sh)
mark_as_advanced(MATMUL_SH)
if(MATMUL_SH)
  execute_process(COMMAND ${MATMUL_SH} ${PROJECT_SOURCE_DIR}/scripts/snapshot-entry
    OUTPUT_VARIABLE snapshot_entry RESULT_VARIABLE snapshot_status)
  if(NOT snapshot_status EQUAL 0)
    message(FATAL_ERROR "scripts/snapshot-entry failed")
  endif()
endif()
set(MATMUL_CHANGELOG ${PROJECT_SOURCE_DIR}/debian/changelog)
if(snapshot_entry)
  file(READ ${PROJECT_SOURCE_DIR}/debian/changelog changelog)
  file(WRITE ${PROJECT_BINARY_DIR}/changelog.new "${snapshot_entry}${changelog}")
  # Rewritten only when it changes, so that what is made from it is not made again each time.
  file(COPY_FILE ${PROJECT_BINARY_DIR}/changelog.new ${PROJECT_BINARY_DIR}/changelog ONLY_IF_DIFFERENT)
  file(REMOVE ${PROJECT_BINARY_DIR}/changelog.new)
  set(MATMUL_CHANGELOG ${PROJECT_BINARY_DIR}/changelog)
  # A new commit makes a new snapshot: the configure runs again after each (git notes every
  # move of HEAD in its log).
  execute_process(COMMAND git rev-parse --path-format=absolute --git-path logs/HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE head_log OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(EXISTS "${head_log}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${head_log}")
  endif()
endif()
file(STRINGS ${MATMUL_CHANGELOG} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^matmul \\((${PROJECT_VERSION}(\\+git[0-9]+\\.[0-9a-f]+)?)\\) ")
  message(FATAL_ERROR "debian/changelog does not begin with version ${PROJECT_VERSION}: ${changelog_head}")
endif()
set(MATMUL_VERSION ${CMAKE_MATCH_1})
file(STRINGS ${MATMUL_CHANGELOG} changelog_trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT changelog_trailer MATCHES ">  [A-Z][a-z][a-z], ([0-9][0-9]?) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "debian/changelog: no date in its newest entry's trailer: ${changelog_trailer}")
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
# program: one id names both the file and its <id>. The id's domain is a placeholder, as the
# maintainer's address is; a distribution gives it one of its own.
set(MATMUL_APPSTREAM_ID org.example.matmul CACHE STRING
  "The AppStream component's id, which also names its file (reverse-DNS)")
configure_file(${PROJECT_SOURCE_DIR}/doc/matmul.metainfo.xml.in
  ${PROJECT_BINARY_DIR}/${MATMUL_APPSTREAM_ID}.metainfo.xml @ONLY)

# Where the install puts a directory: under the prefix unless it is absolute, as
# GNUInstallDirs allows, and behind DESTDIR. A relative prefix or DESTDIR would be taken
# relative to wherever the install happens to run, so both must be absolute.
install(CODE [[
  if(NOT IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
    message(FATAL_ERROR "The install prefix must be an absolute path, not ${CMAKE_INSTALL_PREFIX}")
  endif()
  if(NOT "$ENV{DESTDIR}" STREQUAL "" AND NOT IS_ABSOLUTE "$ENV{DESTDIR}")
    message(FATAL_ERROR "DESTDIR must be an absolute path, not $ENV{DESTDIR}")
  endif()
  function(matmul_installed_dir dir result)
    if(NOT IS_ABSOLUTE "${dir}")
      set(dir "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
    set(${result} "${dir}" PARENT_SCOPE)
  endfunction()
]])

# Directories the install makes are 0755 whatever the umask, as the files' own modes are: CMake
# asks mkdir for 0755, but mkdir takes the umask off. So the directories that are not there yet
# are noted first and set to 0755 at the end; those that were there before are left as they are.
set(matmul_licensedir ${CMAKE_INSTALL_DATAROOTDIR}/licenses/matmul)
set(install_dirs ${CMAKE_INSTALL_BINDIR} ${CMAKE_INSTALL_MANDIR}/man1 ${CMAKE_INSTALL_DOCDIR}
  ${CMAKE_INSTALL_DATADIR}/applications ${CMAKE_INSTALL_DATADIR}/metainfo)
if(NOT MATMUL_DEBIAN_PACKAGE)
  list(APPEND install_dirs ${matmul_licensedir})
endif()
install(CODE "set(matmul_install_dirs \"${install_dirs}\")")
install(CODE [[
  set(matmul_made_dirs "")
  foreach(dir IN LISTS matmul_install_dirs)
    matmul_installed_dir("${dir}" path)
    set(path "$ENV{DESTDIR}${path}")
    while(NOT EXISTS "${path}")
      list(APPEND matmul_made_dirs "${path}")
      get_filename_component(parent "${path}" DIRECTORY)
      if(parent STREQUAL path)
        break()
      endif()
      set(path "${parent}")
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
  # The manual page names the desktop entry's path, so it is made when it is installed, for the
  # prefix it is installed under then (cmake --install --prefix, or make install prefix=...),
  # not the one the build was configured with.
  install(CODE "set(matmul_man_page_source \"${PROJECT_SOURCE_DIR}/doc/matmul.1.in\")
    set(matmul_man1dir \"${CMAKE_INSTALL_MANDIR}/man1\")
    set(matmul_datadir \"${CMAKE_INSTALL_DATADIR}\")
    set(MATMUL_RELEASE_DATE ${MATMUL_RELEASE_DATE})
    set(MATMUL_VERSION ${MATMUL_VERSION})")
  install(CODE [[
    matmul_installed_dir("${matmul_datadir}" CMAKE_INSTALL_FULL_DATADIR)
    matmul_installed_dir("${matmul_man1dir}" man1dir)
    set(man_page "$ENV{DESTDIR}${man1dir}/matmul.1")
    message(STATUS "Installing: ${man_page}")
    configure_file("${matmul_man_page_source}" "${man_page}" @ONLY
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    # The manifest lists files as installed under the prefix, DESTDIR left out, as CMake lists
    # its own.
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${man1dir}/matmul.1")
  ]])
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # Where Fedora's %license and Arch put licences, so that their packages take it as it is
  # installed. (Debian's package has its copyright file instead.)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${matmul_licensedir})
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
foreach(source ${PROJECT_BINARY_DIR}/matmul.1 ${MATMUL_CHANGELOG}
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
  ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
matmul_set_made_dirs_0755()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME matmul)
set(CPACK_PACKAGE_VERSION ${MATMUL_VERSION})
set(CPACK_PACKAGE_CONTACT "${MATMUL_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION math)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The description is debian/control's, which dpkg-buildpackage builds from as well. CPack
# indents every line after the first, which is the synopsis, by one blank itself, so the one
# debian/control has is taken off.
file(READ ${PROJECT_SOURCE_DIR}/debian/control control)
if(NOT control MATCHES "\nDescription: ([^\n]*(\n [^\n]*)*)")
  message(FATAL_ERROR "debian/control has no Description field")
endif()
string(REPLACE "\n " "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CMAKE_MATCH_1}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)
