# Installs the manual page, the terms, the Debian changelog, the README and the bash completion,
# and describes the Debian package that `cpack -G DEB` builds from a configured build tree. The
# project version is the upstream version of the package.
include(GNUInstallDirs)

set(KEG_PACKAGE_MAINTAINER "KEG developers <keg@example.org>"
    CACHE STRING "Maintainer of the Debian package and contact in its copyright file")
set(KEG_PACKAGE_HOMEPAGE "https://example.org/keg/"
    CACHE STRING "Homepage of the Debian package and source in its copyright file")
set(KEG_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the package")
set(KEG_PACKAGE_VERSION ${PROJECT_VERSION}-${KEG_PACKAGE_RELEASE})

# Debian wants manual pages and changelogs compressed with gzip -9n (no name, no time stamp,
# so the package is reproducible); without gzip they are installed as they are.
find_program(KEG_GZIP gzip)
function(keg_install_compressed source destination name)
  if(KEG_GZIP)
    set(compressed ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
    add_custom_command(
      OUTPUT ${compressed}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
      COMMAND ${KEG_GZIP} -9n -c ${source} > ${compressed}
      DEPENDS ${source}
      COMMENT "Compressing ${name}"
      VERBATIM)
    list(APPEND KEG_COMPRESSED_FILES ${compressed})
    set(KEG_COMPRESSED_FILES ${KEG_COMPRESSED_FILES} PARENT_SCOPE)
    install(FILES ${compressed} DESTINATION ${destination})
  else()
    install(FILES ${source} DESTINATION ${destination} RENAME ${name})
  endif()
endfunction()

# The terms in Debian's machine-readable form: the licence's permission text as the body of
# its License paragraph (each line indented, an empty line written as " .").
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
string(FIND "${licence}" "Permission is hereby granted" start)
string(SUBSTRING "${licence}" ${start} -1 licence)
string(STRIP "${licence}" licence)
string(REPLACE "\n\n" "\n.\n" licence "${licence}")
string(REPLACE "\n" "\n " licence "${licence}")
set(KEG_LICENSE_TEXT " ${licence}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/copyright.in ${PROJECT_BINARY_DIR}/packaging/copyright
               @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.Debian.in
               ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)

keg_install_compressed(${PROJECT_SOURCE_DIR}/man/keg.1 ${CMAKE_INSTALL_MANDIR}/man1 keg.1)
keg_install_compressed(${PROJECT_BINARY_DIR}/packaging/changelog.Debian ${CMAKE_INSTALL_DOCDIR}
                       changelog.Debian)
if(KEG_GZIP)
  add_custom_target(keg_man_page ALL DEPENDS ${KEG_COMPRESSED_FILES})
else()
  add_custom_target(keg_man_page)
endif()
# The terms go where Debian looks for them; the usage screen points at the README for them.
install(FILES ${PROJECT_BINARY_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Tags of lintian that do not apply to this package, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME keg)
# bash-completion loads a command's completion on its first use from this directory.
install(FILES ${PROJECT_SOURCE_DIR}/completion/keg.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME keg)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keg)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "KEG developers")
set(CPACK_PACKAGE_CONTACT "${KEG_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "command-line archiver for DOS 8.3 files")
set(CPACK_PACKAGE_DESCRIPTION
    "KEG keeps many files in one archive file (.KEG). Each entry holds the
file's name, date, time, length and CRC-16, and its contents stored,
run-length packed, squeezed (run-length plus a static Huffman code) or
crunched (run-length plus 12-bit LZW codes), whichever is smallest.
.
It adds, updates, moves, deletes, extracts, prints, lists, tests and
converts entries, and can run programs stored in an archive through the
interpreter named by COMSPEC. Names follow the DOS 8.3 rules and are
found on disk regardless of case.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_KEG_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/package_date.cmake)

set(CPACK_DEBIAN_PACKAGE_NAME keg)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${KEG_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KEG_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${KEG_PACKAGE_HOMEPAGE}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

include(CPack)
